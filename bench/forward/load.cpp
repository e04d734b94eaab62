// Holds many requests open at once: opens N connections to 127.0.0.1:PORT,
// spread evenly over SPREAD_MS, sends one GET on each and waits for every
// reply. Meanwhile it samples the resident memory of process PID. Prints the
// most requests held at once, how many got the backend's reply (status 200
// and exactly BODY), the resident memory before the first request and at the
// most held, and the difference per held request.
//
//   bench_forward_load PORT N SPREAD_MS PID [TARGET [BODY ["Name: value"...]]]
//
// TARGET defaults to /bench/held, BODY to "ok\n"; each further argument is
// sent as one request header.
//
// Connection i leaves from 127.0.0.(2 + i % 250): with one source address,
// the kernel's search for a free source port towards the one destination
// grows with the connections already open, and with tens of thousands the
// connects fall seconds behind the schedule.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

long residentKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

struct Stats {
  long held = 0, mostHeld = 0, answered = 0, failed = 0;
  long rssAtMost = 0;
  std::chrono::steady_clock::time_point lastSent, firstAnswered;
};

struct Request {
  std::string bytes;     // the whole request as sent
  std::string expected;  // the reply body that counts as answered
};

// A socket bound to a loopback source address of its own; the port is
// chosen at connect time (IP_BIND_ADDRESS_NO_PORT).
bool openFrom(tcp::socket& s, long index) {
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (ec) return false;
  const int on = 1;
  if (::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) return false;
  const auto source = asio::ip::address_v4(std::uint32_t{0x7f000002} + static_cast<std::uint32_t>(index % 250));
  s.bind(tcp::endpoint(source, 0), ec);
  return !ec;
}

asio::awaitable<void> one(tcp::endpoint ep, Stats& st, const Request& req, long index) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto tok = asio::as_tuple(asio::use_awaitable);
  if (!openFrom(s, index)) {
    ++st.failed;
    co_return;
  }
  auto [cec] = co_await s.async_connect(ep, tok);
  if (cec) {
    ++st.failed;
    co_return;
  }
  ++st.held;
  auto [wec, n] = co_await asio::async_write(s, asio::buffer(req.bytes), tok);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (!wec) {
    st.lastSent = std::chrono::steady_clock::now();
    if (st.held > st.mostHeld) st.mostHeld = st.held;
    auto [rec, m] = co_await http::async_read(s, buf, res, tok);
    if (st.answered + st.failed == 0) st.firstAnswered = std::chrono::steady_clock::now();
    (rec || res.result_int() != 200 || res.body() != req.expected ? st.failed : st.answered)++;
  } else {
    ++st.failed;
  }
  --st.held;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: bench_forward_load PORT N SPREAD_MS PID [TARGET [BODY [\"Name: value\"...]]]\n";
    return 2;
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1])));
  const long n = std::atol(argv[2]);
  const long spreadMs = std::atol(argv[3]);
  const std::string pid = argv[4];
  Request req;
  req.bytes = "GET " + std::string(argc > 5 ? argv[5] : "/bench/held") + " HTTP/1.1\r\nHost: bench\r\n";
  for (int i = 7; i < argc; ++i) req.bytes += std::string(argv[i]) + "\r\n";
  req.bytes += "\r\n";
  req.expected = argc > 6 ? argv[6] : "ok\n";
  asio::io_context io;
  Stats st;
  const long before = residentKiB(pid);
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    for (long i = 0; i < n; ++i) {
      t.expires_at(start + std::chrono::microseconds(spreadMs * 1000 * i / n));
      co_await t.async_wait(asio::use_awaitable);
      asio::co_spawn(io, one(ep, st, req, i), asio::detached);
    }
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    long lastMost = -1;
    while (st.answered + st.failed < n) {
      if (st.held >= lastMost) {
        // Sample while the count held is at its highest.
        lastMost = st.held;
        st.rssAtMost = residentKiB(pid);
      }
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    }
  }, asio::detached);
  io.run();
  const auto seconds = [start](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t - start).count();
  };
  std::cout << "requests " << n << " over " << spreadMs << " ms; most held at once " << st.mostHeld
            << "; answered 200 by the backend: " << st.answered << "; failed: " << st.failed << "; last sent after "
            << seconds(st.lastSent) << " s, first answered after " << seconds(st.firstAnswered) << " s, done after " << seconds(std::chrono::steady_clock::now()) << " s\n"
            << "gateway resident KiB: before " << before << ", at most held " << st.rssAtMost << "; per held request "
            << (st.mostHeld ? double(st.rssAtMost - before) / st.mostHeld : 0.0) << " KiB\n";
  return st.failed == 0 ? 0 : 1;
}
