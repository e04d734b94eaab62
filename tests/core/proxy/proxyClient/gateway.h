#pragma once
// A gateway server for the forwarding tests: the platform HTTP server on
// 127.0.0.1 whose GET and POST handler each test sets, living for the whole
// test process (pooled backend connections are bound to its I/O context),
// and a blocking client that talks to it.

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/server.h"

namespace testing_gateway {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

class Gateway {
 public:
  // The process's gateway, started on first use.
  static Gateway& Get() {
    static Gateway* g = new Gateway();
    return *g;
  }

  void SetHandler(platform::http::Step step) {
    std::lock_guard lock(mu_);
    step_ = std::make_shared<platform::http::Step>(std::move(step));
  }
  unsigned short Port() const { return port_; }

 private:
  Gateway() {
    platform::http::ServerSettings s;
    s.Address = {"127.0.0.1:0"};
    s.Threads = 2;
    s.ClientMaxBodySize = 64 * 1024;
    server_ = std::make_unique<platform::http::Server>(s);
    platform::http::Step h = [this](platform::http::Request& r) {
      std::shared_ptr<platform::http::Step> step;
      {
        std::lock_guard lock(mu_);
        step = step_;
      }
      return [](std::shared_ptr<platform::http::Step> s, platform::http::Request& r) -> asio::awaitable<void> {
        co_await (*s)(r);
      }(step, r);
    };
    server_->Handle("GET", h);
    server_->Handle("POST", h);
    port_ = server_->Listen().at(0).port;
    server_->Start();
  }

  std::mutex mu_;
  std::shared_ptr<platform::http::Step> step_;
  std::unique_ptr<platform::http::Server> server_;
  unsigned short port_ = 0;
};

// A blocking connection to the gateway.
class Client {
 public:
  Client() : sock_(io_) { sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Gateway::Get().Port())); }

  void SendRaw(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }

  // Sends a raw request and reads the whole reply.
  http::response<http::string_body> Call(std::string_view raw) {
    SendRaw(raw);
    return Read();
  }
  http::response<http::string_body> Read() {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    http::read(sock_, buf_, p);
    return p.release();
  }
  // Reads until `text` has arrived; returns everything read (the parser is not used).
  std::string ReadUntil(std::string_view text) {
    std::string got(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    char tmp[4096];
    while (got.find(text) == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = sock_.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      got.append(tmp, n);
    }
    return got;
  }
  void Close() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

}  // namespace testing_gateway
