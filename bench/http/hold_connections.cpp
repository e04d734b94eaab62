// Opens N keep-alive connections to a server, sends one request on each and
// reads its reply, then holds them all open and idle until standard input
// closes. Prints "held <n>" once every connection has had its reply.
//
//   bench_http_hold 127.0.0.1 8080 10000
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " host port connections\n";
    return 2;
  }
  asio::io_context ioc;
  tcp::endpoint server(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::stoi(argv[2])));
  const int wanted = std::stoi(argv[3]);
  std::vector<std::unique_ptr<tcp::socket>> held;
  int ready = 0;
  int failed = 0;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  auto one = [&]() -> asio::awaitable<void> {
    auto sock = std::make_unique<tcp::socket>(ioc);
    auto [ec] = co_await sock->async_connect(server, tuple);
    if (!ec) {
      static const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
      std::tie(ec, std::ignore) = co_await asio::async_write(*sock, asio::buffer(request), tuple);
    }
    asio::streambuf reply;
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read_until(*sock, reply, "\r\n\r\nok", tuple);
    if (ec) {
      ++failed;
    } else {
      held.push_back(std::move(sock));
    }
    if (++ready == wanted) std::cout << "held " << held.size() << " failed " << failed << std::endl;
  };
  // Connect in waves so the listen backlog is never overrun.
  auto all = [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(ioc);
    for (int i = 0; i < wanted; ++i) {
      asio::co_spawn(ioc, one(), asio::detached);
      if (i % 500 == 499) {
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(tuple);
      }
    }
  };
  asio::co_spawn(ioc, all(), asio::detached);
  std::thread io([&] { ioc.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ioc.stop();
  io.join();
}
