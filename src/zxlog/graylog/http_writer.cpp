// The GELF HTTP writer: a small client of its own that runs each POST on a
// private io_context on the sending thread, bounded by a 10-second deadline
// for the whole request (resolve, connect, send, reply).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "zxlog/graylog/graylog.h"

namespace zxlog::graylog {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
constexpr auto kTimeout = std::chrono::seconds(10);
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string host;
  std::string port;
  std::string hostHeader;
  std::string path;
};

asio::awaitable<Err> post(Target t, std::string body, std::string prefix) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rerr, endpoints] = co_await resolver.async_resolve(t.host, t.port, kAwait);
  if (rerr) co_return prefix + "dial tcp: lookup " + t.host + ": " + rerr.message();
  boost::beast::tcp_stream stream(ex);
  auto [cerr, ep] = co_await stream.async_connect(endpoints, kAwait);
  if (cerr) co_return prefix + "dial tcp " + t.host + ":" + t.port + ": " + cerr.message();

  http::request<http::string_body> req{http::verb::post, t.path, 11};
  req.set(http::field::host, t.hostHeader);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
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

}  // namespace

Err HTTPWriter::WriteMessage(const Message& m) {
  std::string body;
  if (auto err = EncodeMessage(m, body)) return err;
  std::string prefix = "Post \"" + addr_ + "\": ";
  auto url = boost::urls::parse_uri(addr_);
  if (!url) return prefix + url.error().message();
  if (url->scheme() != "http") return prefix + "unsupported protocol scheme \"" + std::string(url->scheme()) + "\"";
  Target t;
  t.host = url->host_address();
  t.port = url->has_port() ? std::string(url->port()) : "80";
  t.hostHeader = url->encoded_host_and_port();
  t.path = url->encoded_target().empty() ? "/" : std::string(url->encoded_target());
  if (t.host.empty()) return prefix + "no Host in request URL";

  asio::io_context ioc;
  std::optional<Err> result;
  asio::co_spawn(ioc, post(std::move(t), std::move(body), prefix),
                 [&](std::exception_ptr e, Err r) {
                   result = e ? Err(prefix + "request failed") : std::move(r);
                 });
  ioc.run_for(kTimeout);
  if (!result) return prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  return *result;
}

}  // namespace zxlog::graylog
