#include "platform/http/exchange.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Largest piece of body read at once.
constexpr std::size_t kBodyChunk = 64 * 1024;
// Chunk extensions and trailers of one request together, in bytes. While a
// body is read the connection's buffer holds at most this much, so a chunk
// header or trailer section that never ends is refused, not accumulated.
constexpr std::size_t kFramingAllowance = 64 * 1024;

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
  return ec && ec.category() == bh::make_error_code(bh::error::bad_chunk).category() &&
         ec != bh::error::body_limit && ec != bh::error::partial_message &&
         ec != bh::error::end_of_stream;
}

// Whether a failed head read means the caller left or went quiet, rather
// than sent something that is not a request.
bool callerLeft(const boost::system::error_code& ec) {
  return ec == bh::error::end_of_stream || ec == bh::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted;
}

}  // namespace

Exchange::Exchange(Line& line, const ServerSettings& settings, const std::atomic<bool>& draining,
                   Clock::time_point readBy)
    : line_(line), settings_(settings), draining_(draining), readBy_(readBy) {
  parser_.header_limit(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(settings_.MaxHeaderBytes, UINT32_MAX)));
  parser_.body_limit(boost::none);
  parser_.on_chunk_header(onChunkHeader_);
}

asio::awaitable<Exchange::Arrival> Exchange::ReadHead() {
  line_.deadline.ArmAt(readBy_);
  line_.CapBuffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(settings_.MaxHeaderBytes, SIZE_MAX)));
  auto [ec, n] = co_await bh::async_read_header(line_.sock, line_.buffer, parser_, kTuple);
  line_.deadline.Disarm();
  if (ec) {
    if (line_.deadline.Fired() || callerLeft(ec)) co_return Arrival{};
    co_return Arrival{std::nullopt, ec == bh::error::header_limit ? 431 : 400};
  }
  const Arrival refuse{std::nullopt, 400};

  const auto& msg = parser_.get();
  Request::Head head;
  head.method = std::string(msg.method_string());
  head.target = std::string(msg.target());
  head.version = msg.version();
  std::string_view target = head.target;
  std::string_view authority;
  if (!target.starts_with('/') && target != "*") {
    // absolute form: scheme "://" authority path
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) co_return refuse;
    std::string_view rest = target.substr(scheme + 3);
    std::size_t slash = rest.find_first_of("/?");
    authority = rest.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::size_t q = target.find('?');
  auto path = PercentDecode(target.substr(0, q), false);
  if (!path) co_return refuse;
  head.path = NormalisePath(RemoveDotSegments(*path));
  head.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) head.rawQuery = std::string(target.substr(q + 1));
  for (const auto& field : msg)
    head.headers.Add(std::string(field.name_string()), std::string(field.value()));
  head.host = std::string(head.headers.Get("Host"));
  if (head.host.empty()) head.host = std::string(authority);
  head.remoteAddr = line_.remoteAddr;
  if (ambiguousFraming(head)) co_return refuse;
  if (!parser_.chunked()) head.declaredLength = parser_.content_length().value_or(0);
  headerFields_ = static_cast<std::size_t>(std::distance(msg.begin(), msg.end()));

  if (settings_.KeepAlive && msg.keep_alive() && !draining_) fate_ = Fate::kKeep;
  if (head.version >= 11 && SameName(head.headers.Get("Expect"), "100-continue"))
    continue_ = Continue::kOwed;
  if (bodyDone()) body_ = BodyState::kWhole;
  co_return Arrival{std::move(head), 0};
}

void Exchange::Watch(CallerWatch& watch) {
  watch_ = &watch;
  if (bodyDone() && fate_ != Fate::kBroken) watch.Start();
}

asio::awaitable<Body> Exchange::ReadBody() {
  Body out;
  if (body_ == BodyState::kUnread) {
    // "100 Continue" only while no reply has begun.
    if (continue_ == Continue::kOwed && fate_ != Fate::kBroken && !writer_.HeadSent()) {
      continue_ = Continue::kSent;
      co_await writer_.Continue();
    }
    co_await readRest(out.bytes);
    if (bodyDone() && watch_ != nullptr && fate_ != Fate::kBroken) watch_->Start();
  }
  out.whole = body_ == BodyState::kWhole;
  co_return out;
}

asio::awaitable<void> Exchange::readRest(std::string& bytes) {
  line_.deadline.ArmAt(readBy_);
  const std::uint64_t limit = settings_.ClientMaxBodySize;
  while (body_ == BodyState::kUnread) {
    // One byte beyond the limit is asked for, to tell "exactly the limit" from "more".
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunk, limit - bodyRead_ + 1));
    std::size_t old = bytes.size();
    bytes.resize(old + want);
    parser_.get().body().data = bytes.data() + old;
    parser_.get().body().size = want;
    line_.CapBuffer(kFramingAllowance);
    auto [ec, n] = co_await bh::async_read_some(line_.sock, line_.buffer, parser_, kTuple);
    std::size_t got = want - parser_.get().body().size;
    bytes.resize(old + got);
    bodyRead_ += got;
    if (ec == bh::error::need_buffer) ec = {};
    if (!ec && bodyDone()) countTrailers(ec);
    const bool malformed = malformedBody(ec);
    if (bodyRead_ > limit) {
      bytes.resize(bytes.size() - static_cast<std::size_t>(bodyRead_ - limit));
      bodyRead_ = limit;
      ec = bh::error::body_limit;
    }
    if (malformed) {
      body_ = BodyState::kMalformed;
    } else if (ec || line_.deadline.Fired()) {
      body_ = BodyState::kCut;
    } else if (bodyDone()) {
      body_ = BodyState::kWhole;
    }
  }
  line_.deadline.Disarm();
  if (body_ != BodyState::kWhole) Worsen(fate_, Fate::kClose);
}

asio::awaitable<void> Exchange::Flush(Request& r) {
  if (body_ == BodyState::kMalformed && !writer_.HeadSent()) {
    // The body could not be read as HTTP: whatever the chain made of it, the
    // caller gets 400 and the connection closes; later writes go nowhere.
    co_await writer_.RefuseInstead(r, 400);
  } else {
    co_await writer_.Flush(r);
  }
}

asio::awaitable<void> Exchange::Finish(Request& r) {
  if (body_ == BodyState::kMalformed && !writer_.HeadSent()) {
    co_await writer_.RefuseInstead(r, 400);
  } else {
    co_await writer_.Finish(r);
  }
}

asio::awaitable<Fate> Exchange::End() {
  if (fate_ == Fate::kKeep && body_ == BodyState::kUnread) {
    if (continue_ == Continue::kOwed) {
      // The caller still waits for "100 Continue" before it sends the body.
      fate_ = Fate::kClose;
    } else {
      std::string unread;
      co_await readRest(unread);
    }
  }
  co_return fate_;
}

void Exchange::countChunkExtensions(std::string_view extensions, boost::system::error_code& ec) {
  framingBytes_ += extensions.size();
  if (framingBytes_ > kFramingAllowance) ec = bh::error::bad_chunk_extension;
}

void Exchange::countTrailers(boost::system::error_code& ec) {
  std::size_t index = 0;
  for (const auto& field : parser_.get()) {
    if (index++ < headerFields_) continue;
    framingBytes_ += field.name_string().size() + field.value().size() + 4;  // "name: value\r\n"
  }
  if (framingBytes_ > kFramingAllowance) ec = bh::error::bad_field;
}

}  // namespace platform::http
