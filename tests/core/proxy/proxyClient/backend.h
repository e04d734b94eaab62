#pragma once
// Test helpers shared by the forwarding tests: a small HTTP backend on
// 127.0.0.1 served by plain threads (so that it can stall, lie and break off
// at will), a gzip encoder, and a process-wide I/O context on which test
// coroutines run.

#include "support/gzip.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testing_backend {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The I/O context of the test process: one thread, never destroyed, so that
// pooled connections never outlive it.
inline asio::io_context& Io() {
  static asio::io_context* io = [] {
    auto* ctx = new asio::io_context();
    static auto guard = asio::make_work_guard(*ctx);
    std::thread([ctx] { ctx->run(); }).detach();
    return ctx;
  }();
  return *io;
}

// Runs a coroutine on Io() and waits for its result.
template <class T>
T RunCo(asio::awaitable<T> aw) {
  return asio::co_spawn(Io(), std::move(aw), asio::use_future).get();
}
inline void RunCo(asio::awaitable<void> aw) { asio::co_spawn(Io(), std::move(aw), asio::use_future).get(); }

// A request as the backend received it.
struct Seen {
  std::string method;
  std::string target;
  http::fields headers;
  std::string body;
  bool chunked = false;
  int connection = 0;  // which accepted connection carried it, from 1
};

// Writes raw bytes to the caller's connection.
inline void Send(tcp::socket& s, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
}

// A reply with a Content-Length.
inline std::string Reply(int status, std::string_view body, std::string_view extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body);
}

// One chunk of a chunked reply body.
inline std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

using testsupport::Gzip;

// The backend. The handler answers one request by writing to the socket; it
// returns whether to keep the connection open for the next request.
class Backend {
 public:
  using Handler = std::function<bool(const Seen&, tcp::socket&)>;

  explicit Backend(Handler h) : handler_(std::move(h)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  // Answers every request with 200 and `body`.
  static Handler Fixed(std::string body) {
    return [body](const Seen&, tcp::socket& s) {
      Send(s, Reply(200, body));
      return true;
    };
  }
  ~Backend() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      tcp::socket wake(io_);  // ends the blocking accept
      wake.connect(acceptor_.local_endpoint(), ec);
      acceptThread_.join();
    }
    acceptor_.close(ec);
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    for (auto& t : threads_) t.join();
  }

  unsigned short Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int Connections() const { return connections_; }

 private:
  void acceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      int id = ++connections_;
      std::lock_guard lock(mu_);
      sockets_.push_back(sock);
      threads_.emplace_back([this, sock, id] { serve(*sock, id); });
    }
  }
  void serve(tcp::socket& s, int id) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(boost::none);
      boost::system::error_code ec;
      http::read(s, buf, p, ec);
      if (ec) break;
      Seen seen{std::string(p.get().method_string()), std::string(p.get().target()), p.get().base(),
                p.get().body(), p.get().chunked(), id};
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      if (!handler_(seen, s)) break;
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<std::thread> threads_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<Seen> seen_;
};

// A loopback port with nothing listening on it.
inline unsigned short ClosedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace testing_backend
