/*
 * Relays one request to a backend and streams the reply back, reporting the result as a value.
 * Attempt rewrites and cleans a copy of the request, decides whether its body may be sent, makes
 * the round trip and lets the hook judge the reply. ReplyView stands between the transport's reply
 * and both hook and caller, so the hook's header edits, replacement body and tap take effect in
 * the final copy loop. Nothing is put on the caller's reply until the hook has agreed; a read
 * failure after that ends the attempt as kBrokeOff.
 */
#include "core/proxy/proxyClient/proxyclient.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/http/error.hpp>

#include "common/gatecode/gatecode.h"
#include "core/proxy/proxyClient/transport.h"
#include "zxlog/zxlog.h"

namespace proxyClient {
namespace {

namespace asio = boost::asio;
using platform::http::HeaderMap;
using platform::http::SameName;

constexpr std::size_t kCopyPiece = 32 * 1024;

// Headers that belong to one connection and are never passed on.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated tokens of every value of `name`.
std::vector<std::string_view> tokens(const HeaderMap& h, std::string_view name) {
  // The results are views into the header map's text, so they must not be used after those headers
  // are removed or replaced.
  std::vector<std::string_view> out;
  for (std::string_view v : h.Values(name)) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view t = trim(v.substr(0, comma));
      if (!t.empty()) out.push_back(t);
      v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    }
  }
  return out;
}

bool hasToken(const HeaderMap& h, std::string_view name, std::string_view token) {
  for (std::string_view t : tokens(h, name)) {
    if (SameName(t, token)) return true;
  }
  return false;
}

void removeHopByHop(HeaderMap& h) {
  // The names are copied first because removing a header, Connection itself included, could
  // destroy the text the views point into. With "Connection: close, X-A", X-A is removed as well
  // as the fixed list.
  std::vector<std::string> named;
  for (std::string_view t : tokens(h, "Connection")) named.emplace_back(t);
  for (const std::string& n : named) h.Remove(n);
  for (std::string_view n : kHopByHop) h.Remove(n);
}

bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The host part of "host:port" or "[v6]:port"; nothing when it is neither.
std::optional<std::string> peerHost(std::string_view addr) {
  // For "[v6]:80" the closing bracket is at index 3, so two characters from index 1 give "v6".
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(addr.substr(1, close - 1));
  }
  std::size_t colon = addr.rfind(':');
  // A second colon without brackets is ambiguous between an IPv6 address and a port, so no host is
  // returned.
  if (colon == std::string_view::npos || addr.substr(0, colon).find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(addr.substr(0, colon));
}

bool isEventStream(std::string_view contentType) {
  // Parameters are cut off first, so "text/event-stream; charset=utf-8" also matches.
  return SameName(trim(contentType.substr(0, contentType.find(';'))), "text/event-stream");
}

// The buffer a body is copied through: a piece, or less for a shorter
// declared body.
std::vector<char> copyBuffer(std::optional<std::uint64_t> length) {
  // Declared lengths of 100 and 40000 give buffers of 100 and 32768 bytes; an unknown length gives
  // 32768. The lower bound of 1 keeps room for a read even when the declared length is 0.
  return std::vector<char>(std::clamp<std::uint64_t>(length.value_or(kCopyPiece), 1, kCopyPiece));
}

// Gives the hook and the copy loop one view of the reply: an editable copy of its headers, and a
// body that comes from the backend until ReplaceBody is called. It refers to the transport's Reply
// without owning it; in Attempt, res keeps that alive.
class ReplyView final : public BackendReply {
 public:
  explicit ReplyView(Reply& reply) : reply_(reply) {
    // Add keeps repeated fields such as Set-Cookie as separate entries.
    for (const auto& f : reply.Headers()) headers_.Add(std::string(f.name_string()), std::string(f.value()));
    removeHopByHop(headers_);
  }

  int Status() const override { return static_cast<int>(reply_.Status()); }
  const HeaderMap& Headers() const override { return headers_; }

  asio::awaitable<platform::http::Body> ReadBody(std::size_t limit) override {
    platform::http::Body body;
    std::vector<char> buf = copyBuffer(reply_.DeclaredLength());
    for (;;) {
      auto [n, ec] = co_await ReadSome(buf);
      // Appended before the error is examined, so bytes delivered together with an error are kept.
      body.bytes.append(buf.data(), n);
      if (ec == boost::beast::http::error::end_of_stream) break;
      if (ec || body.bytes.size() > limit) {
        body.whole = false;
        break;
      }
    }
    co_return body;
  }

  void SetHeader(std::string name, std::string value) override {
    headers_.Set(std::move(name), std::move(value));
  }

  void ReplaceBody(std::string bytes) override {
    replaced_ = std::move(bytes);
    // Starts over, so a second replacement is read from its beginning.
    offset_ = 0;
  }

  void Tap(std::function<void(std::string_view)> f) override { tap_ = std::move(f); }

  // A piece of the body on its way to the caller.
  void Copied(std::string_view piece) const {
    if (tap_) tap_(piece);
  }

  // The length of the body the caller gets, when known.
  std::optional<std::uint64_t> DeclaredLength() const {
    // An empty replacement still counts as one and has length 0, because the optional holds a
    // value.
    return replaced_ ? std::optional<std::uint64_t>(replaced_->size()) : reply_.DeclaredLength();
  }

  asio::awaitable<std::pair<std::size_t, boost::system::error_code>> ReadSome(std::span<char> buf) {
    if (!replaced_) co_return co_await reply_.ReadSome(buf);
    // A replacement of 40000 bytes read through a 32768-byte buffer gives 32768, then 7232, then 0
    // with end_of_stream, the same end signal the loops expect from a backend body.
    std::size_t n = std::min(buf.size(), replaced_->size() - offset_);
    std::copy_n(replaced_->data() + offset_, n, buf.data());
    offset_ += n;
    co_return std::pair{n, n == 0 ? boost::system::error_code(boost::beast::http::error::end_of_stream)
                                  : boost::system::error_code()};
  }

 private:
  Reply& reply_;
  HeaderMap headers_;
  std::optional<std::string> replaced_;
  std::size_t offset_ = 0;
  std::function<void(std::string_view)> tap_;
};

// For every ending but kRefused, since the code is fixed at 0.
AttemptOutcome endedWith(AttemptOutcome::End end, std::string detail, bool bodyWritten = false) {
  return {.end = end, .code = 0, .detail = std::move(detail), .bodyWritten = bodyWritten};
}

}  // namespace

ForwardingProxy::ForwardingProxy(boost::urls::url target, ModifyResponse modify, const AddressTable& addresses)
    : target_(std::move(target)), modify_(std::move(modify)), addresses_(addresses) {}

ForwardingProxy CreateCustomProxyClient(boost::urls::url target, ModifyResponse modify, const AddressTable& addresses) {
  return ForwardingProxy(std::move(target), std::move(modify), addresses);
}

asio::awaitable<AttemptOutcome> ForwardingProxy::Attempt(platform::http::Request& r, const KeptBody& body,
                                                         bool bodyWritten) const {
  using End = AttemptOutcome::End;
  Outgoing out;
  out.method = r.Method();
  out.path = r.Path();
  out.rawQuery = r.RawQuery();
  out.headers = r.Headers();
  out.hostHeader = r.Host();
  Rewrite(out, target_, addresses_);

  // Must be read before removeHopByHop deletes both headers. An Upgrade header that Connection
  // does not name is ignored.
  const std::string upgrade =
      hasToken(out.headers, "Connection", "Upgrade") ? std::string(out.headers.Get("Upgrade")) : std::string();
  removeHopByHop(out.headers);
  // Asks the caller's original headers, as the copy has lost its Te by now. Only the trailers
  // token is passed on; other codings are dropped.
  if (hasToken(r.Headers(), "Te", "trailers")) out.headers.Set("Te", "trailers");
  if (!upgrade.empty()) {
    if (!printable(upgrade)) {
      co_return endedWith(End::kNotSent, "client tried to switch to invalid protocol \"" + upgrade + "\"");
    }
    out.headers.Set("Connection", "Upgrade");
    out.headers.Set("Upgrade", upgrade);
  }
  // Several existing values are merged into one, with the peer last: "a" and "b" with peer "c"
  // become "a, b, c". If the peer address cannot be split, the header stays as it was.
  if (auto peer = peerHost(r.RemoteAddr())) {
    std::string xff;
    for (std::string_view v : out.headers.Values("X-Forwarded-For")) xff.append(v).append(", ");
    out.headers.Set("X-Forwarded-For", xff + *peer);
  }

  OutboundRequest req;
  req.method = out.method;
  req.scheme = out.scheme;
  req.host = out.host;
  req.port = out.port;
  req.target = EscapePath(out.path) + (out.rawQuery.empty() ? "" : "?" + out.rawQuery);
  req.hostHeader = out.hostHeader;
  for (const auto& [name, value] : out.headers.Entries()) req.headers.insert(name, value);
  // A caller who has left ends every attempt the same quiet way.
  if (r.Cancelled()) co_return endedWith(End::kCancelled, std::string(kContextCanceled));
  // An absent length is unequal to zero, so a body of undeclared length counts as a body and is
  // sent chunked.
  const bool hasBody = r.DeclaredLength() != std::uint64_t{0};
  if (hasBody) {
    if (!body.whole) co_return endedWith(End::kNotSent, "request body was not read whole; not sent");
    if (bodyWritten) {
      co_return endedWith(End::kNotSent, "request body was already sent by an earlier attempt; not sent again");
    }
    req.body = body.bytes;
    req.chunked = !r.DeclaredLength().has_value();
  }

  // Declared before the registration whose callback refers to it. Locals are destroyed in reverse
  // order, so the signal outlives the registration.
  asio::cancellation_signal cancel;
  auto registration = r.OnCancel([&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  RoundTripResult res = co_await transport().RoundTrip(req, cancel.slot());
  // Stays false for a request without a body even when the request was written, because the
  // outcome speaks only of body bytes.
  const bool written = hasBody && res.requestWritten;
  if (!res.reply) co_return endedWith(res.cancelled ? End::kCancelled : End::kFailed, std::move(res.error), written);
  ReplyView reply(*res.reply);
  // Handled ahead of the hook, which therefore never sees a 101 reply.
  if (reply.Status() == 101) {
    co_return endedWith(End::kFailed, "switching protocols to \"" + upgrade + "\" is not supported", written);
  }
  if (modify_) {
    // A refusal returns before the caller's status or headers are touched, so the handler can
    // still choose another reply.
    if (const std::optional<gatecode::ErrCode> refused = co_await modify_(reply)) {
      co_return AttemptOutcome{.end = End::kRefused, .code = *refused, .detail = {}, .bodyWritten = written};
    }
  }

  // Copied after the hook has run, so its SetHeader changes are included.
  for (const auto& [name, value] : reply.Headers().Entries()) r.ReplyHeader().Add(name, value);
  r.SetStatus(reply.Status());
  // Also depends on the hook: a replacement body has a known length, so it is flushed piece by
  // piece only if it is an event stream.
  const bool flushEach = !reply.DeclaredLength() || isEventStream(reply.Headers().Get("Content-Type"));
  std::vector<char> buf = copyBuffer(reply.DeclaredLength());
  for (;;) {
    auto [n, ec] = co_await reply.ReadSome(buf);
    // Passed on before the error is looked at, so bytes that arrive with an error or the end still
    // reach the caller.
    if (n > 0) {
      reply.Copied(std::string_view(buf.data(), n));
      r.Write(std::string_view(buf.data(), n));
      if (flushEach) co_await r.Flush();
    }
    if (ec == boost::beast::http::error::end_of_stream) break;
    if (ec) {
      // Asio reports a cancelled operation this way; it is left out of the log but still ends the
      // attempt as kBrokeOff.
      if (ec != asio::error::operation_aborted) {
        zxlog::Ctx(r.TraceId()).Log(zxlog::Level::kInfo, "read error during body copy: " + ec.message());
      }
      co_return endedWith(End::kBrokeOff, ec.message(), written);
    }
  }
  co_return endedWith(End::kAnswered, "", written);
}

}  // namespace proxyClient
