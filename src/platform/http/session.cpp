#include "platform/http/session.h"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/error_log.h"
#include "platform/http/exchange.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Session::Session(Serving& serving, tcp::socket sock)
    : serving_(serving), line_(std::move(sock)), watch_(line_) {}

namespace {

// Counts one request in progress until End() counts it completed, or until
// it goes out of scope without having become a request.
class Counted {
 public:
  explicit Counted(Serving& serving) : serving_(&serving) { ++serving.inProgress; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    if (serving_ != nullptr) --serving_->inProgress;
  }
  void End() {
    ++serving_->completed;
    --serving_->inProgress;
    serving_ = nullptr;
  }

 private:
  Serving* serving_;
};

}  // namespace

// Each request on the connection, one after another: its head is read (or
// refused), its chain runs while the caller is watched, its reply completes,
// and what is left of its body is read away before the next one.
asio::awaitable<void> Session::Run() {
  const ServerSettings& settings = serving_.settings;
  const Clock::time_point accepted = Clock::now();
  bool first = true;
  for (Fate fate = Fate::kKeep; fate == Fate::kKeep; first = false) {
    // The first request is read at once, within ReadTimeout of the accept
    // (its head read times it); a later one is awaited for IdleTimeout.
    if (first ? (serving_.draining && !bytesWaiting())
              : !co_await nextRequestArrives()) {
      break;
    }
    const Clock::time_point arrived = first ? accepted : Clock::now();
    Counted counted(serving_);
    Exchange ex(line_, settings, serving_.draining, arrived + settings.ReadTimeout);
    readingHead_ = true;
    Exchange::Arrival arrival = co_await ex.ReadHead();
    readingHead_ = false;
    if (!arrival.head) {
      if (arrival.refusal != 0) {
        co_await ex.Refuse(arrival.refusal);
        if (serving_.onRefused) {
          serving_.onRefused({arrival.refusal, RemoteHost(line_.remoteAddr), ex.BytesOut(), Clock::now() - arrived});
        }
        counted.End();
      }
      break;
    }
    const Clock::time_point started = Clock::now();
    const auto [chain, handler] = chainFor(*arrival.head);
    Request r(std::move(*arrival.head), &ex, chain, handler);

    current_ = &r;
    watch_.For([&ex, &r] {
      ex.CallerGone();
      r.cancel();
    });
    ex.Watch(watch_);  // now, or once the chain has read the body
    co_await r.Next();
    current_ = nullptr;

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
    // Its last byte is written and its records are made: a drain may end now.
    counted.End();
    co_await watch_.Park();
    fate = co_await ex.End();
  }
  co_await watch_.Stop();
  line_.deadline.Disarm();
  boost::system::error_code ignored;
  line_.sock.shutdown(tcp::socket::shutdown_both, ignored);
  line_.sock.close(ignored);
}

asio::awaitable<bool> Session::nextRequestArrives() {
  if (line_.buffer.size() != 0) co_return true;  // it came while the last one was served
  // A drain closes connections on which no request has begun.
  if (serving_.draining && !bytesWaiting()) co_return false;
  line_.deadline.ArmAt(Clock::now() + serving_.settings.IdleTimeout);
  idle_ = true;
  boost::system::error_code ec;
  if (watch_.Parked()) {
    // The last request's watch reads on: its read is the wait.
    ec = co_await watch_.Arrival();
  } else {
    // Wait for the next byte without holding a buffer.
    line_.buffer.shrink_to_fit();
    std::tie(ec) = co_await line_.sock.async_wait(tcp::socket::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
  }
  idle_ = false;
  co_return !ec && !line_.deadline.Fired();
}

bool Session::bytesWaiting() {
  boost::system::error_code ec;
  return line_.buffer.size() != 0 || line_.sock.available(ec) != 0;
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
  // A head read with nothing received is a connection without a request yet.
  if ((idle_ || readingHead_) && !bytesWaiting()) line_.sock.cancel(ignored);
}

void Session::CancelRequest() {
  boost::system::error_code ignored;
  if (current_ != nullptr) {
    current_->cancel();
  } else if (readingHead_) {
    line_.sock.cancel(ignored);
  }
}

void Session::logError(Request& r, Clock::duration took) { WriteStdout(ErrorLogLine(r, took)); }

}  // namespace platform::http
