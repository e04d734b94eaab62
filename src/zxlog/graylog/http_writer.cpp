// The GELF HTTP writer: a small client of its own that runs each POST on a
// private io_context on the sending thread, bounded by a 10-second deadline
// for the whole request (resolve, connect, TLS handshake for https, send,
// reply). Server certificates are verified against the system's roots.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "zxlog/graylog/graylog.h"

namespace zxlog::graylog {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
constexpr auto kTimeout = std::chrono::seconds(10);
// Makes each co_await yield a tuple led by the error code instead of throwing, which is why the
// calls below unpack a result and test it at once.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The parts of the URL that one request needs. host serves the lookup and the certificate check,
// hostHeader keeps an explicit port for the Host header, and path carries the query as well.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string hostHeader;
  std::string path;
};

// The client TLS settings, made once: peers verified against the system's roots.
asio::ssl::context& tlsContext() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);  // lives for the process
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// Sends the request on a connected stream and checks the reply's status.
template <class Stream>
asio::awaitable<Err> exchange(Stream& stream, const Target& t, std::string body,
                              const std::string& prefix) {
  http::request<http::string_body> req{http::verb::post, t.path, 11};
  req.set(http::field::host, t.hostHeader);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to run after the body is set.
  req.prepare_payload();
  auto [werr, written] = co_await http::async_write(stream, req, kAwait);
  if (werr) co_return prefix + werr.message();

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  auto [herr, got] = co_await http::async_read(stream, buffer, parser, kAwait);
  if (herr) co_return prefix + herr.message();
  const auto& res = parser.get();
  if (res.result_int() == 204) co_return std::nullopt;
  std::string status = std::to_string(res.result_int());
  if (!res.reason().empty()) status += " " + std::string(res.reason());
  co_return "got code " + status + ", expected 204";
}

// Takes its arguments by value so that they live in the coroutine's frame: exchange() only borrows
// t, prefix and the stream, and these must stay valid while it is suspended.
asio::awaitable<Err> post(Target t, std::string body, std::string prefix) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rerr, endpoints] = co_await resolver.async_resolve(t.host, t.port, kAwait);
  if (rerr) co_return prefix + "dial tcp: lookup " + t.host + ": " + rerr.message();
  auto connectFailure = [&](const boost::system::error_code& ec) {
    return prefix + "dial tcp " + t.host + ":" + t.port + ": " + ec.message();
  };
  if (!t.tls) {
    boost::beast::tcp_stream stream(ex);
    auto [cerr, ep] = co_await stream.async_connect(endpoints, kAwait);
    if (cerr) co_return connectFailure(cerr);
    co_return co_await exchange(stream, t, std::move(body), prefix);
  }
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream(ex, tlsContext());
  auto [cerr, ep] = co_await boost::beast::get_lowest_layer(stream).async_connect(endpoints, kAwait);
  if (cerr) co_return connectFailure(cerr);
  // The server name and the verify callback take effect during the handshake, so both are set
  // before it. The callback matches the certificate against t.host; without it a certificate
  // issued for another host would pass as long as it chains to a known root.
  SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
  auto [herr] = co_await stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (herr) co_return prefix + "tls: " + herr.message();
  co_return co_await exchange(stream, t, std::move(body), prefix);
}

}  // namespace

Err HTTPWriter::WriteMessage(const Message& m) {
  std::string body;
  if (auto err = EncodeMessage(m, body)) return err;
  std::string prefix = "Post \"" + addr_ + "\": ";
  auto url = boost::urls::parse_uri(addr_);
  if (!url) return prefix + url.error().message();
  Target t;
  t.tls = url->scheme() == "https";
  // NewWriter picks this class for any address beginning with "http", so a scheme such as "httpx"
  // gets this far and is refused here.
  if (!t.tls && url->scheme() != "http") {
    return prefix + "unsupported protocol scheme \"" + std::string(url->scheme()) + "\"";
  }
  t.host = url->host_address();
  t.port = url->has_port() ? std::string(url->port()) : t.tls ? "443" : "80";
  t.hostHeader = url->encoded_host_and_port();
  t.path = url->encoded_target().empty() ? "/" : std::string(url->encoded_target());
  if (t.host.empty()) return prefix + "no Host in request URL";

  asio::io_context ioc;
  // Two levels of optional: an empty outer one means the request has not finished, while a
  // finished one holding no text means delivery.
  std::optional<Err> result;
  asio::co_spawn(ioc, post(std::move(t), std::move(body), prefix),
                 [&](std::exception_ptr e, Err r) {
                   result = e ? Err(prefix + "request failed") : std::move(r);
                 });
  // Returns as soon as the coroutine has finished, or after the time limit with result still
  // empty. A request suspended at that point is destroyed together with ioc, and its completion
  // handler is not called.
  ioc.run_for(kTimeout);
  if (!result) return prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  return *result;
}

}  // namespace zxlog::graylog
