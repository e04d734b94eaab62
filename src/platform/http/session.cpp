#include "platform/http/session.h"

#include <cstdio>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/caller_watch.h"
#include "platform/http/exchange.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Caller-supplied text in a log line: control bytes, quote and backslash
// escaped, so that no value can end the line or fake a field.
std::string escapeField(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string localTimeText() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

}  // namespace

Session::Session(Serving& serving, tcp::socket sock) : serving_(serving), line_(std::move(sock)) {}

// Each request on the connection, one after another: its head is read (or
// refused), its chain runs while the caller is watched, its reply completes,
// and what is left of its body is read away before the next one.
asio::awaitable<void> Session::Run() {
  const ServerSettings& settings = serving_.settings;
  bool first = true;
  for (Fate fate = Fate::kKeep; fate == Fate::kKeep; first = false) {
    if (!first && !co_await nextRequestArrives()) break;
    Exchange ex(line_, settings, serving_.draining, Clock::now() + settings.ReadTimeout);
    Exchange::Arrival arrival = co_await ex.ReadHead();
    if (!arrival.head) {
      if (arrival.refusal != 0) co_await ex.Refuse(arrival.refusal);
      break;
    }
    const Clock::time_point started = Clock::now();
    const auto [chain, handler] = chainFor(*arrival.head);
    Request r(std::move(*arrival.head), &ex, chain, handler);

    current_ = &r;
    ++serving_.inProgress;
    CallerWatch watch(line_, [&ex, &r] {
      ex.CallerGone();
      r.cancel();
    });
    ex.Watch(watch);  // now, or once the chain has read the body
    co_await r.Next();
    current_ = nullptr;
    --serving_.inProgress;
    ++serving_.completed;

    if (!r.HeaderSent()) {
      r.ReplyHeader().Set("Trace-ID", r.TraceId());
      if (!settings.ServerAgent.empty()) r.ReplyHeader().Set("Server", settings.ServerAgent);
    }
    // The status is settled here when no step chose one. Finished before the
    // watch stops, so that bytes flushed just before the chain ended go out
    // in the same write.
    co_await ex.Finish(r);
    const Clock::duration took = Clock::now() - started;
    if (serving_.onComplete)
      serving_.onComplete(r, {r.Status(), ex.BytesIn(), ex.BytesOut(), took});
    if (r.Error()) logError(r, took);
    co_await watch.Stop();
    fate = co_await ex.End();
  }
  line_.deadline.Disarm();
  boost::system::error_code ignored;
  line_.sock.shutdown(tcp::socket::shutdown_both, ignored);
  line_.sock.close(ignored);
}

asio::awaitable<bool> Session::nextRequestArrives() {
  if (line_.buffer.size() != 0) co_return true;  // it came while the last one was served
  // Idle between requests: wait for the next byte without holding a buffer.
  line_.buffer.shrink_to_fit();
  line_.deadline.ArmAt(Clock::now() + serving_.settings.IdleTimeout);
  idle_ = true;
  auto [ec] =
      co_await line_.sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  idle_ = false;
  co_return !ec && !line_.deadline.Fired() && !serving_.draining;
}

std::pair<const std::vector<Step>*, std::size_t> Session::chainFor(
    const Request::Head& head) const {
  std::string_view method = head.method;
  if (method == "OPTIONS") {
    std::string_view wanted = head.headers.Get("Access-Control-Request-Method");
    if (wanted == "GET" || wanted == "POST") method = wanted;
  }
  if (auto it = serving_.methodChains.find(method); it != serving_.methodChains.end()) {
    return {&it->second, it->second.size() - 1};
  }
  return {&serving_.bareChain, serving_.bareChain.size()};
}

void Session::CloseIfIdle() {
  boost::system::error_code ignored;
  if (idle_) line_.sock.cancel(ignored);
}

void Session::CancelRequest() {
  if (current_ != nullptr) current_->cancel();
}

void Session::logError(Request& r, Clock::duration took) {
  gatecode::CodeRecord rec = gatecode::CodeOf(r.Error());
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", std::chrono::duration<double>(took).count());
  std::string line =
      localTimeText() + " [ERRO] {" + r.TraceId() + "} " + std::to_string(r.Status()) + " \"" +
      escapeField(r.Method()) + " " + escapeField(r.Scheme()) + " " + escapeField(r.Host()) + " " +
      escapeField(r.Target()) + " HTTP/" + (r.Version() >= 11 ? "1.1" : "1.0") + "\" " + seconds +
      ", " + escapeField(r.ClientAddress()) + ", \"" + escapeField(r.HeaderValue("Referer")) +
      "\", \"" + escapeField(r.HeaderValue("User-Agent")) + "\", " + std::to_string(rec.code) +
      ", \"" + escapeField(rec.message) + "\", " +
      (rec.detail ? "\"" + escapeField(*rec.detail) + "\"" : std::string("nil"));
  std::string stack = r.Error()->Stack();
  if (!stack.empty()) {
    line += "\nStack:";
    std::string_view rest = stack;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      line += "\n  ";
      line += escapeField(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
  }
  WriteStdout(line);
}

}  // namespace platform::http
