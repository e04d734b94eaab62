#include "platform/http/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <future>
#include <functional>
#include <map>
#include <unordered_map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Bytes of a pipelined next request kept while the chain runs; beyond this
// the connection is no longer watched.
constexpr std::size_t kWatchBytes = 64 * 1024;
// Largest piece of body read at once.
constexpr std::size_t kBodyChunk = 64 * 1024;
// Chunk extensions and trailers of one request together, in bytes. While a
// body is read the connection's buffer holds at most this much, so a chunk
// header or trailer section that never ends is refused, not accumulated.
constexpr std::size_t kFramingAllowance = 64 * 1024;

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Caller-supplied text in a log line: control bytes, quote and backslash
// escaped, so that no value can end the line or fake a field.
std::string escapeField(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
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
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':';
  });
}

// A header value with CR and LF turned into blanks, so a value cannot split
// the reply.
std::string fieldValue(std::string_view v) {
  std::string out(v);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Whether the head leaves the body's length open to two readings: a
// Transfer-Encoding other than one "chunked" (any letter case), one beside a
// Content-Length, or any in an HTTP/1.0 request (which has no chunked coding).
// Such a request is refused, never forwarded (a backend could see a second
// request in its body). Differing Content-Length values are refused by the
// parser; identical repeated ones are taken as one.
bool ambiguousFraming(const Request::Head& head) {
  std::vector<std::string_view> codings = head.headers.Values("Transfer-Encoding");
  if (codings.empty()) return false;
  return head.version < 11 || codings.size() != 1 || !SameName(codings.front(), "chunked") ||
         head.headers.Has("Content-Length");
}

// Whether a failure reading a body says the caller's framing was malformed
// (a bad chunk, an overflowing chunk size, extensions or trailers beyond the
// allowance), as opposed to the caller going away or the size limit.
bool malformedBody(const boost::system::error_code& ec) {
  namespace bh = beast::http;
  return ec && ec.category() == bh::make_error_code(bh::error::bad_chunk).category() &&
         ec != bh::error::body_limit && ec != bh::error::partial_message && ec != bh::error::end_of_stream;
}

// "host:port", ":port" or "[v6]:port" into host and port texts.
bool splitAddress(std::string_view addr, std::string& host, std::string& port) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

void WriteStdout(std::string_view line) {
  static std::mutex mu;
  std::string text(line);
  text.push_back('\n');
  std::lock_guard lock(mu);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t RaiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

// ------------------------------------------------------------------ Impl

class Session;

struct Server::Impl {
  explicit Impl(ServerSettings s) : settings(std::move(s)) {}

  ServerSettings settings;
  // One per I/O thread; the acceptors run on the first.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::size_t nextContext = 0;
  std::vector<Step> middleware;
  std::map<std::string, Step> handlers;
  CompletionHook onComplete;
  // Fixed by Listen(): the chain without a handler, and one per bound method.
  std::vector<Step> bareChain;
  std::map<std::string, std::vector<Step>, std::less<>> methodChains;
  std::vector<tcp::acceptor> acceptors;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  std::string failure;  // why serving ended, when it failed
  std::atomic<bool> acceptBackoffLogged{false};
  // When each I/O context last ran its heartbeat, in steady-clock ticks.
  std::vector<std::unique_ptr<std::atomic<Clock::rep>>> heartbeats;
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> inProgress{0};
  std::atomic<std::uint64_t> completed{0};
  // Every live session, so that a drain or a cut can reach it on its thread.
  std::mutex sessionsMu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  void buildChains();
  // Runs `f(session)` on each live session's own thread.
  void eachSession(std::function<void(Session&)> f);
  void fail(std::string why);
  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor);
};

void Server::Impl::fail(std::string why) {
  {
    std::lock_guard lock(mu);
    if (failure.empty()) failure = std::move(why);
    stopping = true;
  }
  stopped.notify_all();
}

void Server::Impl::buildChains() {
  bareChain.clear();
  bareChain.push_back(detail::TracingStep);
  bareChain.insert(bareChain.end(), middleware.begin(), middleware.end());
  methodChains.clear();
  for (const auto& [method, handler] : handlers) {
    auto chain = bareChain;
    chain.push_back(handler);
    methodChains.emplace(method, std::move(chain));
  }
}

// ------------------------------------------------------------------ Session

class Session final : public std::enable_shared_from_this<Session>, public detail::Connection {
 public:
  Session(Server::Impl& server, tcp::socket sock)
      : server_(server),
        settings_(server.settings),
        sock_(std::move(sock)),
        deadline_(sock_.get_executor()),
        watchDone_(sock_.get_executor()) {
    boost::system::error_code ec;
    auto remote = sock_.remote_endpoint(ec);
    if (!ec) remoteAddr_ = endpointText(remote);
  }

  asio::awaitable<void> Run();
  // Ends the wait for a next request, if the session is in it.
  void CloseIfIdle() {
    boost::system::error_code ignored;
    if (idle_) sock_.cancel(ignored);
  }
  void CancelRequest() {
    if (current_ != nullptr) current_->cancel();
  }

  asio::awaitable<Body> ReadBody() override;
  asio::awaitable<void> Send(Request& r, bool final) override;
  asio::any_io_executor Executor() override { return sock_.get_executor(); }

 private:
  void armDeadline(Clock::time_point when);
  void disarmDeadline();
  asio::awaitable<void> refuse(int status);
  asio::awaitable<void> serve(Request::Head head);
  asio::awaitable<void> write(std::string data);
  void completeStatus(Request& r);
  void logError(Request& r, Clock::duration took);
  void startWatch();
  void watchRead();
  asio::awaitable<void> stopWatch();
  // Limits the connection's buffer to `n` bytes (or what it holds already).
  void capBuffer(std::size_t n) { buffer_.max_size(std::max(n, buffer_.size())); }
  // Count this request's chunk extensions and trailers against
  // kFramingAllowance; beyond it `ec` is set.
  void countChunkExtensions(std::string_view extensions, boost::system::error_code& ec);
  void countTrailers(boost::system::error_code& ec);

  Server::Impl& server_;
  const ServerSettings& settings_;
  tcp::socket sock_;
  std::string remoteAddr_;  // "host:port" of the caller, empty when unknown
  asio::steady_timer deadline_;
  std::uint64_t deadlineGen_ = 0;
  bool timedOut_ = false;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::buffer_body>> parser_;
  // The parser's chunk header callback; it must outlive the parser.
  std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> onChunkHeader_ =
      [this](std::uint64_t, std::string_view extensions, boost::system::error_code& ec) {
        countChunkExtensions(extensions, ec);
      };

  // The request in progress.
  Request* current_ = nullptr;
  Clock::time_point requestDeadline_;
  bool keepAlive_ = true;
  bool broken_ = false;  // a write failed, the peer went away, or the request was refused
  bool idle_ = false;    // waiting for the next request
  std::uint64_t bytesOut_ = 0;  // written for the request in progress
  bool headRequest_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::uint64_t bodyRead_ = 0;
  bool bodyFailed_ = false;
  bool badFraming_ = false;         // the body's framing was malformed: the reply becomes 400
  std::size_t framingBytes_ = 0;   // chunk extension and trailer bytes of this request
  std::size_t headerFields_ = 0;   // fields of the head; later ones are trailers
  bool chunked_ = false;

  // Watching the caller while the chain runs.
  bool watching_ = false;
  bool watchPending_ = false;
  bool watchStop_ = false;
  asio::cancellation_signal watchSignal_;
  asio::steady_timer watchDone_;
};

void Session::armDeadline(Clock::time_point when) {
  std::uint64_t gen = ++deadlineGen_;
  timedOut_ = false;
  deadline_.expires_at(when);
  deadline_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->deadlineGen_) return;
    self->timedOut_ = true;
    boost::system::error_code ignored;
    self->sock_.cancel(ignored);
  });
}

void Session::disarmDeadline() {
  ++deadlineGen_;
  deadline_.cancel();
}

asio::awaitable<void> Session::write(std::string data) {
  if (broken_) co_return;
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data), kTuple);
  bytesOut_ += n;
  if (ec) {
    broken_ = true;
    keepAlive_ = false;
  }
}

// A reply for a request that never reached the chain; the connection closes after it.
asio::awaitable<void> Session::refuse(int status) {
  std::string body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  // Named before the co_await: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  std::string reply = "HTTP/1.1 " + body +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await write(std::move(reply));
}

asio::awaitable<void> Session::Run() {
  namespace bh = beast::http;
  bool first = true;
  Clock::time_point start = Clock::now();
  for (;;) {
    if (!first) {
      if (buffer_.size() == 0) {
        // Idle between requests: wait for the next byte without holding a buffer.
        buffer_.shrink_to_fit();
        armDeadline(Clock::now() + settings_.IdleTimeout);
        idle_ = true;
        auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
        idle_ = false;
        if (ec || timedOut_ || server_.draining) break;
      }
      start = Clock::now();
    }
    first = false;
    requestDeadline_ = start + settings_.ReadTimeout;
    armDeadline(requestDeadline_);

    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::uint64_t>(settings_.MaxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(onChunkHeader_);
    capBuffer(static_cast<std::size_t>(std::min<std::uint64_t>(settings_.MaxHeaderBytes, SIZE_MAX)));
    auto [ec, n] = co_await bh::async_read_header(sock_, buffer_, *parser_, kTuple);
    disarmDeadline();
    if (ec) {
      if (timedOut_ || ec == bh::error::end_of_stream || ec == bh::error::partial_message ||
          ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        break;
      }
      co_await refuse(ec == bh::error::header_limit ? 431 : 400);
      break;
    }

    const auto& msg = parser_->get();
    Request::Head head;
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.version = msg.version();
    std::string_view target = head.target;
    std::string_view authority;
    if (!target.starts_with('/') && target != "*") {
      // absolute form: scheme "://" authority path
      std::size_t scheme = target.find("://");
      if (scheme == std::string_view::npos) {
        co_await refuse(400);
        break;
      }
      std::string_view rest = target.substr(scheme + 3);
      std::size_t slash = rest.find_first_of("/?");
      authority = rest.substr(0, slash);
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    std::size_t q = target.find('?');
    auto path = PercentDecode(target.substr(0, q), false);
    if (!path) {
      co_await refuse(400);
      break;
    }
    head.path = NormalisePath(RemoveDotSegments(*path));
    if (q != std::string_view::npos) head.rawQuery = std::string(target.substr(q + 1));
    for (const auto& field : msg) head.headers.Add(std::string(field.name_string()), std::string(field.value()));
    head.host = std::string(head.headers.Get("Host"));
    if (head.host.empty()) head.host = std::string(authority);
    head.remoteAddr = remoteAddr_;
    if (ambiguousFraming(head)) {
      co_await refuse(400);
      break;
    }
    if (!parser_->chunked()) head.declaredLength = parser_->content_length().value_or(0);
    headerFields_ = static_cast<std::size_t>(std::distance(msg.begin(), msg.end()));

    keepAlive_ = settings_.KeepAlive && msg.keep_alive() && !server_.draining;
    headRequest_ = msg.method() == bh::verb::head;
    expectContinue_ = head.version >= 11 && SameName(head.headers.Get("Expect"), "100-continue");
    continueSent_ = false;
    bodyRead_ = 0;
    bodyFailed_ = false;
    badFraming_ = false;
    framingBytes_ = 0;
    chunked_ = false;

    co_await serve(std::move(head));

    if (keepAlive_ && !parser_->is_done()) {
      // Unread body: read it away so the next request can be parsed, unless the
      // caller is still waiting for "100 Continue".
      if (expectContinue_ && !continueSent_) {
        keepAlive_ = false;
      } else {
        (void)co_await ReadBody();
      }
    }
    if (!keepAlive_ || broken_) break;
  }
  disarmDeadline();
  boost::system::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

asio::awaitable<void> Session::serve(Request::Head head) {
  Clock::time_point started = Clock::now();
  const std::vector<Step>* chain = &server_.bareChain;
  std::string_view method = head.method;
  if (method == "OPTIONS") {
    std::string_view wanted = head.headers.Get("Access-Control-Request-Method");
    if (wanted == "GET" || wanted == "POST") method = wanted;
  }
  if (auto it = server_.methodChains.find(method); it != server_.methodChains.end()) chain = &it->second;
  std::size_t handler = chain == &server_.bareChain ? chain->size() : chain->size() - 1;

  Request r(std::move(head), this, chain, handler);
  current_ = &r;
  bytesOut_ = 0;
  ++server_.inProgress;
  if (parser_->is_done()) startWatch();
  co_await r.Next();
  co_await stopWatch();
  current_ = nullptr;
  --server_.inProgress;
  ++server_.completed;

  completeStatus(r);
  if (!r.HeaderSent()) {
    r.ReplyHeader().Set("Trace-ID", r.TraceId());
    if (!settings_.ServerAgent.empty()) r.ReplyHeader().Set("Server", settings_.ServerAgent);
  }
  co_await Send(r, true);
  if (server_.onComplete) server_.onComplete(r, {r.Status(), bodyRead_, bytesOut_, Clock::now() - started});
  if (r.Error()) logError(r, Clock::now() - started);
}

void Session::completeStatus(Request& r) {
  if (r.Status() != 0) return;
  if (r.HandlerRan() || !r.BodyBuffer().empty()) {
    r.SetStatus(200);
  } else if (r.Error()) {
    if (r.BodyBuffer().empty()) r.bodyBuffer_ = r.Error()->Text();
    r.SetStatus(500);
  } else {
    r.SetStatus(404);
  }
}

asio::awaitable<Body> Session::ReadBody() {
  namespace bh = beast::http;
  Body out;
  if (!parser_ || parser_->is_done()) {
    out.whole = !bodyFailed_;
    co_return out;
  }
  // "100 Continue" only while no reply header has gone out.
  if (expectContinue_ && !continueSent_ && !broken_ && current_ != nullptr && !current_->HeaderSent()) {
    continueSent_ = true;
    co_await write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  armDeadline(requestDeadline_);
  const std::uint64_t limit = settings_.ClientMaxBodySize;
  while (!parser_->is_done() && !bodyFailed_) {
    // One byte beyond the limit is asked for, to tell "exactly the limit" from "more".
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunk, limit - bodyRead_ + 1));
    std::size_t old = out.bytes.size();
    out.bytes.resize(old + want);
    parser_->get().body().data = out.bytes.data() + old;
    parser_->get().body().size = want;
    capBuffer(kFramingAllowance);
    auto [ec, n] = co_await bh::async_read_some(sock_, buffer_, *parser_, kTuple);
    std::size_t got = want - parser_->get().body().size;
    out.bytes.resize(old + got);
    bodyRead_ += got;
    if (ec == bh::error::need_buffer) ec = {};
    if (!ec && parser_->is_done()) countTrailers(ec);
    if (malformedBody(ec)) badFraming_ = true;
    if (bodyRead_ > limit) {
      out.bytes.resize(out.bytes.size() - static_cast<std::size_t>(bodyRead_ - limit));
      bodyRead_ = limit;
      ec = bh::error::body_limit;
    }
    if (ec || timedOut_) {
      bodyFailed_ = true;
      keepAlive_ = false;
    }
  }
  disarmDeadline();
  out.whole = !bodyFailed_;
  if (parser_->is_done() && current_ != nullptr) startWatch();
  co_return out;
}

asio::awaitable<void> Session::Send(Request& r, bool final) {
  if (badFraming_ && !r.HeaderSent()) {
    // The body could not be read as HTTP: whatever the chain made of it, the
    // caller gets 400 and the connection closes; later writes go nowhere.
    r.SetStatus(400);
    r.headerSent_ = true;
    r.bodyBuffer_.clear();
    co_await refuse(400);
    broken_ = true;
    keepAlive_ = false;
    co_return;
  }
  const int status = r.Status();
  const bool bodyAllowed = !headRequest_ && status != 204 && status != 304 && !(status >= 100 && status < 200);

  auto sendHead = [&](bool whole) -> std::string {
    r.headerSent_ = true;
    HeaderMap& h = r.ReplyHeader();
    h.Remove("Content-Length");
    h.Remove("Transfer-Encoding");
    if (whole) {
      if (bodyAllowed || headRequest_) h.Set("Content-Length", std::to_string(r.BodyBuffer().size()));
    } else if (bodyAllowed) {
      if (r.Version() >= 11) {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      } else {
        keepAlive_ = false;  // the end of the body is the end of the connection
      }
    }
    if (server_.draining) keepAlive_ = false;
    if (!keepAlive_) {
      h.Set("Connection", "close");
    } else if (r.Version() < 11) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Add("Date", httpDate());
    std::string out = r.Version() >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    out += ReasonPhrase(status);
    out += "\r\n";
    for (const auto& [name, value] : h.Entries()) {
      if (!validFieldName(name)) continue;
      out += name;
      out += ": ";
      out += fieldValue(value);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  };
  auto bodyBytes = [&](std::string_view bytes) -> std::string {
    if (!bodyAllowed || bytes.empty()) return {};
    if (!chunked_) return std::string(bytes);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + std::string(bytes) + "\r\n";
  };

  std::string out;
  if (final && !r.HeaderSent()) {
    // Sent whole: the length is that of the bytes actually sent.
    if (status != 200 && r.BodyBuffer().empty()) r.bodyBuffer_ = std::string(ReasonPhrase(status));
    out = sendHead(true);
    if (bodyAllowed) out += r.BodyBuffer();
  } else {
    if (status != 0 && !r.HeaderSent()) out = sendHead(false);
    if (status != 200 && r.BodyBuffer().empty()) r.bodyBuffer_ = std::string(ReasonPhrase(status));
    if (!r.BodyBuffer().empty() && !r.HeaderSent()) {
      r.SetStatus(200);  // bytes with no status chosen go out as 200
      co_return co_await Send(r, final);
    }
    out += bodyBytes(r.BodyBuffer());
    if (final && r.replyBroken_) {
      // A reply that broke off after its header went out must not look
      // whole: no terminating chunk, and the connection closes.
      keepAlive_ = false;
    } else if (final && chunked_) {
      out += "0\r\n\r\n";
    }
  }
  r.bodyBuffer_.clear();
  if (!out.empty()) co_await write(std::move(out));
}

void Session::logError(Request& r, Clock::duration took) {
  gatecode::CodeRecord rec = gatecode::CodeOf(r.Error());
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", std::chrono::duration<double>(took).count());
  std::string line = localTimeText() + " [ERRO] {" + r.TraceId() + "} " + std::to_string(r.Status()) + " \"" +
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

void Session::countChunkExtensions(std::string_view extensions, boost::system::error_code& ec) {
  framingBytes_ += extensions.size();
  if (framingBytes_ > kFramingAllowance) ec = beast::http::error::bad_chunk_extension;
}

void Session::countTrailers(boost::system::error_code& ec) {
  std::size_t index = 0;
  for (const auto& field : parser_->get()) {
    if (index++ < headerFields_) continue;
    framingBytes_ += field.name_string().size() + field.value().size() + 4;  // "name: value\r\n"
  }
  if (framingBytes_ > kFramingAllowance) ec = beast::http::error::bad_field;
}

void Session::startWatch() {
  if (watching_ || broken_) return;
  watching_ = true;
  capBuffer(kWatchBytes + 1024);
  watchStop_ = false;
  watchDone_.expires_at(Clock::time_point::max());
  watchRead();
}

void Session::watchRead() {
  if (buffer_.size() >= kWatchBytes) return;  // enough kept; no longer watched
  watchPending_ = true;
  sock_.async_read_some(
      buffer_.prepare(1024),
      asio::bind_cancellation_slot(watchSignal_.slot(), [self = shared_from_this()](boost::system::error_code ec,
                                                                                    std::size_t n) {
        self->watchPending_ = false;
        self->buffer_.commit(n);
        if (!ec && !self->watchStop_) {
          self->watchRead();
          return;
        }
        if (ec && !self->watchStop_) {
          // End of stream or reset: the caller went away.
          self->broken_ = true;
          self->keepAlive_ = false;
          if (self->current_ != nullptr) self->current_->cancel();
        }
        self->watchDone_.cancel();
      }));
}

asio::awaitable<void> Session::stopWatch() {
  if (!watching_) co_return;
  watchStop_ = true;
  if (watchPending_) {
    watchSignal_.emit(asio::cancellation_type::terminal);
    co_await watchDone_.async_wait(kTuple);
  }
  watching_ = false;
}

// ------------------------------------------------------------------ Server

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  if (impl_->settings.Threads == 0) impl_->settings.Threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < impl_->settings.Threads; ++i) {
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->keepRunning.push_back(asio::make_work_guard(*impl_->contexts.back()));
    // A timer makes the context open its reactor's descriptors now, not when
    // its first connection arrives, at a time descriptors may have run out.
    asio::steady_timer opensReactor(*impl_->contexts.back());
  }
}

Server::~Server() { Stop(); }

void Server::Use(Step middleware) { impl_->middleware.push_back(std::move(middleware)); }

void Server::Handle(std::string method, Step handler) { impl_->handlers[std::move(method)] = std::move(handler); }

void Server::OnComplete(CompletionHook hook) { impl_->onComplete = std::move(hook); }

const ServerSettings& Server::Settings() const { return impl_->settings; }

std::vector<Bound> Server::Listen() {
  impl_->buildChains();
  std::vector<Bound> bound;
  for (const std::string& address : impl_->settings.Address) {
    std::string host;
    std::string port;
    if (!splitAddress(address, host, port)) throw ListenError("listen tcp " + address + ": missing port in address");
    boost::system::error_code ec;
    asio::io_context& ioc = *impl_->contexts.front();
    tcp::acceptor acceptor(ioc);
    auto fail = [&](std::string_view what) {
      throw ListenError("listen tcp " + address + ": " + std::string(what) + ": " + ec.message());
    };
    tcp::endpoint endpoint;
    if (host.empty()) {
      endpoint = tcp::endpoint(tcp::v6(), 0);
      acceptor.open(tcp::v6(), ec);
      if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) {  // no IPv6 on this machine
        ec.clear();
        acceptor = tcp::acceptor(ioc);
        endpoint = tcp::endpoint(tcp::v4(), 0);
        acceptor.open(tcp::v4(), ec);
      }
      if (ec) fail("open");
      unsigned long p = 0;
      try {
        p = std::stoul(port);
      } catch (const std::exception&) {
        p = 65536;
      }
      if (p > 65535 || port.find_first_not_of("0123456789") != std::string::npos) {
        throw ListenError("listen tcp " + address + ": invalid port");
      }
      endpoint.port(static_cast<std::uint16_t>(p));
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) fail("resolve");
      endpoint = results.begin()->endpoint();
      acceptor.open(endpoint.protocol(), ec);
      if (ec) fail("open");
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) fail("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail("listen");
    tcp::endpoint local = acceptor.local_endpoint(ec);
    bound.push_back({endpointText(local), local.port()});
    impl_->acceptors.push_back(std::move(acceptor));
  }

  std::uint64_t limit = RaiseOpenFilesLimit();
  std::size_t open = 0;
  std::error_code fsErr;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", fsErr);
       !fsErr && it != std::filesystem::directory_iterator(); it.increment(fsErr)) {
    ++open;
  }
  for (const Bound& b : bound) WriteStdout("http server started listening on " + b.address);
  WriteStdout("open files limit " + std::to_string(limit) + ": up to " +
              std::to_string(limit > open ? limit - open : 0) + " connections at once");
  WriteStdout("  ALL  /*  " + std::to_string(impl_->middleware.size()) + " middleware");
  for (const auto& [method, handler] : impl_->handlers) WriteStdout("  " + method + "  /*  handler");
  return bound;
}

asio::awaitable<void> Server::Impl::acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    asio::io_context& target = *contexts[nextContext++ % contexts.size()];
    auto [ec, sock] = co_await acceptor.async_accept(target, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        // Out of descriptors: wait a little for connections to end, keep serving.
        if (!acceptBackoffLogged.exchange(true)) WriteStdout("http server: accept: " + ec.message() + "; retrying");
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
          ec.value() == EPROTO || ec.value() == EPERM) {
        continue;  // that one caller's trouble
      }
      boost::system::error_code ignored;
      fail("accept on " + endpointText(acceptor.local_endpoint(ignored)) + ": " + ec.message());
      co_return;
    }
    acceptBackoffLogged = false;
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(*this, std::move(sock));
    {
      std::lock_guard lock(sessionsMu);
      sessions.emplace(session.get(), session);
    }
    asio::co_spawn(
        session->Executor(),
        [this, session]() -> asio::awaitable<void> {
          co_await session->Run();
          std::lock_guard lock(sessionsMu);
          sessions.erase(session.get());
        },
        asio::detached);
  }
}

void Server::Impl::eachSession(std::function<void(Session&)> f) {
  std::lock_guard lock(sessionsMu);
  for (const auto& [raw, weak] : sessions) {
    if (auto session = weak.lock()) asio::post(session->Executor(), [session, f] { f(*session); });
  }
}

namespace {

// Marks `beat` with the time whenever its context gets to run it, every 250 ms.
asio::awaitable<void> heartbeat(std::atomic<Clock::rep>& beat) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    beat.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    timer.expires_after(std::chrono::milliseconds(250));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
  }
}

}  // namespace

void Server::Start() {
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(acceptor.get_executor(), impl_->acceptLoop(acceptor), asio::detached);
  }
  for (auto& ioc : impl_->contexts) {
    impl_->heartbeats.push_back(std::make_unique<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count()));
    asio::co_spawn(*ioc, heartbeat(*impl_->heartbeats.back()), asio::detached);
  }
  for (auto& ioc : impl_->contexts) {
    impl_->threads.emplace_back([&ioc] { ioc->run(); });
  }
}

std::string Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->stopped.wait(lock, [&] { return impl_->stopping; });
  return impl_->failure;
}

void Server::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  for (auto& ioc : impl_->contexts) ioc->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

bool Server::Answering(std::chrono::milliseconds within) const {
  const Clock::rep oldest = (Clock::now() - within).time_since_epoch().count();
  return std::all_of(impl_->heartbeats.begin(), impl_->heartbeats.end(),
                     [oldest](const auto& beat) { return beat->load(std::memory_order_relaxed) >= oldest; });
}

void Server::StopAccepting() {
  asio::io_context& first = *impl_->contexts.front();
  std::promise<void> done;
  asio::post(first, [this, &done] {
    for (auto& acceptor : impl_->acceptors) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
}

void Server::Drain() {
  impl_->draining = true;
  impl_->eachSession([](Session& s) { s.CloseIfIdle(); });
}

std::size_t Server::InProgress() const { return impl_->inProgress.load(); }

std::uint64_t Server::Completed() const { return impl_->completed.load(); }

void Server::CancelAll() {
  impl_->eachSession([](Session& s) { s.CancelRequest(); });
}

}  // namespace platform::http
