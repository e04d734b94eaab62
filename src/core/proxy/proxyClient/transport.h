#pragma once
// The forwarding client: one asynchronous HTTP/1.1 client shared by every
// forwarding proxy of the process. It keeps persistent connections per
// scheme, host and port and per I/O context (by default at most two idle
// ones each, no cap on busy ones), sends TCP keep-alive probes every 15
// seconds, verifies HTTPS backends against the system's trusted roots, asks
// for gzip and decodes it itself when the request names no encoding of its
// own, and has no time-outs: an exchange ends only when the backend answers,
// fails, or the caller's cancellation slot fires.
//
// A connection is used only by requests running on the I/O context that
// opened it, so its I/O and any cancellation acting on it stay on that
// context's thread. A request that finds no idle connection dials a new one
// and takes whichever comes first: its own, or one of its context's
// connections to the same host that another request has just finished with
// (its dial, when it completes, then serves the next waiting request, or is
// kept idle, or closed). A reply's header block is limited to 10 MiB.
//
//   proxyClient::OutboundRequest out{.method = "GET", .scheme = "http",
//                                    .host = "127.0.0.1", .port = "9000",
//                                    .target = "/api/x?b=2", .hostHeader = "gw"};
//   auto result = co_await proxyClient::transport().RoundTrip(out, slot);
//   if (result.error.empty()) {
//     std::array<char, 32768> buf;
//     auto [n, ec] = co_await result.reply->ReadSome(buf);  // until ec == http::error::end_of_stream
//   }
//
// Safe for concurrent use from any number of coroutines and threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/request.h"

namespace boost::asio::ssl {
class context;
}

namespace proxyClient {

// A cancelled exchange reports the request context's text for it.
using platform::http::kContextCanceled;

// A request as it goes on the wire. The client adds its own framing headers
// (Content-Length or Transfer-Encoding, Host) and, when asking for gzip,
// Accept-Encoding; framing and Host headers in `headers` are ignored.
struct OutboundRequest {
  std::string method;
  std::string scheme;      // "http" or "https"; anything else is refused
  std::string host;        // where to connect: a name or an address (IPv6 without brackets)
  std::string port;        // empty: the scheme's default port
  std::string target;      // the encoded request target: path, then "?" and the query
  std::string hostHeader;  // the Host header sent
  boost::beast::http::fields headers;
  // The body, or nothing. `chunked` sends it with chunked framing, otherwise
  // with a Content-Length of its size.
  std::optional<std::string_view> body;
  bool chunked = false;
};

// The reply of one exchange: its header, and its body read piece by piece.
// Destroying it before the body was read to its end closes the connection;
// once the body has ended the connection goes back to the pool.
class Reply {
 public:
  virtual ~Reply() = default;
  [[nodiscard]] virtual unsigned Status() const = 0;
  [[nodiscard]] virtual boost::beast::http::fields& Headers() = 0;
  // The body length the reply declares; nothing for chunked, close
  // delimited and gzip-decoded bodies.
  [[nodiscard]] virtual std::optional<std::uint64_t> DeclaredLength() const = 0;
  // Reads the next piece of the body into `buf`. At the end of the body it
  // returns 0 bytes and http::error::end_of_stream; a cancellation returns
  // asio::error::operation_aborted.
  virtual boost::asio::awaitable<std::pair<std::size_t, boost::system::error_code>> ReadSome(
      std::span<char> buf) = 0;
};

struct RoundTripResult {
  std::string error;             // empty on success; kContextCanceled when cancelled
  bool cancelled = false;        // the exchange ended because the cancellation slot fired
  bool requestWritten = false;   // whether any byte of the request reached a connection
  std::unique_ptr<Reply> reply;  // set on success
};

class Transport {
 public:
  // `maxIdlePerHost` is the most idle connections kept per host and I/O
  // context; by default as many as a context may open to one host
  // (MaxOpenPerHost()), so that a steady crowd never has to reconnect.
  // Uses the system's trusted roots for HTTPS.
  explicit Transport(std::optional<std::size_t> maxIdlePerHost = std::nullopt);
  // Uses `tls` (which must outlive the client) for HTTPS.
  explicit Transport(boost::asio::ssl::context& tls, std::optional<std::size_t> maxIdlePerHost = std::nullopt);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `req` and reads the reply header. `cancel` (may be unconnected)
  // aborts the exchange, including later reads of the reply body; the slot
  // must stay valid until the reply is destroyed. `req` must stay valid until
  // the returned awaitable completes.
  [[nodiscard]] boost::asio::awaitable<RoundTripResult> RoundTrip(
      const OutboundRequest& req, boost::asio::cancellation_slot cancel);

  // The most idle connections kept per host and I/O context; set at start-up.
  void SetMaxIdlePerHost(std::size_t n);

  // Number of idle connections kept for `key` ("scheme://host:port"), on all contexts.
  [[nodiscard]] std::size_t IdleCount(const std::string& key) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with dials that outlast their request
};

// Connections one I/O context keeps open (or is opening) to one host: a 64th
// of the open-files limit, at least 64.
[[nodiscard]] std::size_t MaxOpenPerHost();

// The process-wide client, created on first use and never replaced.
Transport& transport();

}  // namespace proxyClient
