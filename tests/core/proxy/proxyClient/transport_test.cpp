#include "core/proxy/proxyClient/transport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <filesystem>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "core/proxy/proxyClient/backend.h"
#include "support/memory.h"

namespace {

using namespace testing_backend;
using proxyClient::OutboundRequest;
using proxyClient::RoundTripResult;
using proxyClient::Transport;

OutboundRequest Get(const Backend& b, std::string target = "/x") {
  OutboundRequest r;
  r.method = "GET";
  r.scheme = "http";
  r.host = "127.0.0.1";
  r.port = std::to_string(b.Port());
  r.target = std::move(target);
  r.hostHeader = "caller.example";
  return r;
}

struct Fetched {
  std::string error;
  bool written = false;
  unsigned status = 0;
  http::fields headers;
  bool lengthDeclared = false;
  std::string body;
  boost::system::error_code bodyError;  // the failure that ended the body, if any
};

// One whole exchange: request, reply header, body to its end.
asio::awaitable<Fetched> fetch(Transport& t, const OutboundRequest& req, asio::cancellation_slot slot = {}) {
  Fetched f;
  RoundTripResult res = co_await t.RoundTrip(req, slot);
  f.error = res.error;
  f.written = res.requestWritten;
  if (!res.reply) co_return f;
  f.status = res.reply->Status();
  f.headers = res.reply->Headers();
  f.lengthDeclared = res.reply->DeclaredLength().has_value();
  std::array<char, 7> buf;  // small pieces: many reads per body
  for (;;) {
    auto [n, ec] = co_await res.reply->ReadSome(buf);
    f.body.append(buf.data(), n);
    if (ec == http::error::end_of_stream) break;
    if (ec) {
      f.bodyError = ec;
      break;
    }
  }
  co_return f;
}

TEST(Transport, SendsTheRequestAsGivenAndReusesTheConnection) {
  Backend b(Backend::Fixed("hello world"));
  Transport t;
  OutboundRequest req = Get(b, "/a%20b?x=1&y=%3F");
  req.headers.insert("X-Custom", "v1");
  req.headers.insert("X-Custom", "v2");
  req.headers.insert("Content-Length", "99");  // framing is the client's own
  for (int i = 0; i < 3; ++i) {
    Fetched f = RunCo(fetch(t, req));
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.status, 200u);
    EXPECT_EQ(f.body, "hello world");
    EXPECT_TRUE(f.lengthDeclared);
  }
  auto seen = b.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(b.Connections(), 1);
  const Seen& s = seen[0];
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.target, "/a%20b?x=1&y=%3F");
  EXPECT_EQ(s.headers[http::field::host], "caller.example");
  EXPECT_EQ(s.headers.count(http::field::user_agent), 0u);
  EXPECT_EQ(s.headers.count(http::field::content_length), 0u);
  EXPECT_EQ(s.headers[http::field::accept_encoding], "gzip");
  EXPECT_EQ(s.headers.count("X-Custom"), 2u);
  EXPECT_EQ(t.IdleCount("http://127.0.0.1:" + std::to_string(b.Port())), 1u);
}

TEST(Transport, BodyFraming) {
  Backend b(Backend::Fixed("ok"));
  Transport t;
  struct Case {
    std::string method;
    std::optional<std::string> body;
    bool chunked;
    std::string wantLength;  // "" when no Content-Length is expected
    bool wantChunked;
  };
  const std::vector<Case> cases = {
      {"POST", std::string("abc"), false, "3", false},
      {"POST", std::string("abc"), true, "", true},
      {"POST", std::nullopt, false, "0", false},
      {"GET", std::nullopt, false, "", false},
      {"PUT", std::string(""), true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.chunked ? " chunked" : ""));
    OutboundRequest req = Get(b);
    req.method = c.method;
    if (c.body) req.body = *c.body;
    req.chunked = c.chunked;
    Fetched f = RunCo(fetch(t, req));
    ASSERT_EQ(f.error, "");
    EXPECT_TRUE(f.written);
    const Seen s = b.Requests().back();
    EXPECT_EQ(s.body, c.body.value_or(""));
    EXPECT_EQ(s.chunked, c.wantChunked);
    EXPECT_EQ(std::string(s.headers[http::field::content_length]), c.wantLength);
  }
}

TEST(Transport, KeepsIdleConnectionsUpToItsBound) {
  struct Case {
    std::optional<std::size_t> maxIdle;
    std::size_t kept;
  } cases[] = {{2, 2}, {std::nullopt, 3}};  // by default as many as may be open
  for (const Case& c : cases) {
    // Each reply is held back until three requests are in flight, so that
    // three connections are open at once.
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    Backend b([&](const Seen&, tcp::socket& s) {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived >= 3; });
      lock.unlock();
      Send(s, Reply(200, "x"));
      return true;
    });
    Transport t(c.maxIdle);
    OutboundRequest req = Get(b);
    std::vector<std::future<Fetched>> running;
    for (int i = 0; i < 3; ++i) running.push_back(asio::co_spawn(Io(), fetch(t, req), asio::use_future));
    for (auto& f : running) EXPECT_EQ(f.get().body, "x");
    EXPECT_EQ(b.Connections(), 3);
    EXPECT_EQ(t.IdleCount("http://127.0.0.1:" + std::to_string(b.Port())), c.kept);
  }
}

TEST(Transport, Gzip) {
  const std::string text(100000, 'z');
  Backend b([&](const Seen& seen, tcp::socket& s) {
    if (seen.headers[http::field::accept_encoding] == "gzip") {
      // two members, as some servers send them
      std::string z = Gzip(text.substr(0, 50000)) + Gzip(text.substr(50000));
      Send(s, Reply(200, z, "Content-Encoding: gzip\r\n"));
    } else {
      Send(s, Reply(200, "plain:" + std::string(seen.headers[http::field::accept_encoding])));
    }
    return true;
  });
  Transport t;
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string wantBody;
    bool wantEncoded;  // handed on as the backend encoded it
  };
  const std::vector<Case> cases = {
      {"no Accept-Encoding: asked and decoded", "GET", {}, text, false},
      {"caller's gzip: passed on encoded", "GET", {{"Accept-Encoding", "gzip"}}, "", true},
      {"caller's own encoding", "GET", {{"Accept-Encoding", "br"}}, "plain:br", false},
      {"Range: not asked", "GET", {{"Range", "bytes=0-1"}}, "plain:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundRequest req = Get(b);
    req.method = c.method;
    for (const auto& [k, v] : c.headers) req.headers.insert(k, v);
    Fetched f = RunCo(fetch(t, req));
    ASSERT_EQ(f.error, "");
    EXPECT_FALSE(f.bodyError) << f.bodyError.message();
    if (c.wantEncoded) {
      EXPECT_EQ(f.headers[http::field::content_encoding], "gzip");
      EXPECT_TRUE(f.lengthDeclared);
      EXPECT_NE(f.body, text);
    } else {
      EXPECT_EQ(f.body, c.wantBody);
      EXPECT_EQ(f.headers.count(http::field::content_encoding), 0u);
      EXPECT_EQ(f.lengthDeclared, c.wantBody != text);
      if (c.wantBody == text) {
        EXPECT_EQ(f.headers.count(http::field::content_length), 0u);
      }
    }
  }
  // HEAD never asks for gzip.
  OutboundRequest head = Get(b);
  head.method = "HEAD";
  Fetched f = RunCo(fetch(t, head));
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(b.Requests().back().headers.count(http::field::accept_encoding), 0u);
}

TEST(Transport, CorruptGzipIsABodyFailure) {
  Backend b([](const Seen&, tcp::socket& s) {
    std::string z = Gzip(std::string(5000, 'q'));
    z[z.size() / 2] ^= 0x55;
    z.resize(z.size() - 4);
    Send(s, Reply(200, z, "Content-Encoding: gzip\r\n"));
    return true;
  });
  Transport t;
  Fetched f = RunCo(fetch(t, Get(b)));
  ASSERT_EQ(f.error, "");
  EXPECT_TRUE(f.bodyError);
}

TEST(Transport, StreamsALengthlessBodyAsItArrives) {
  std::promise<void> firstRead;
  auto firstReadDone = firstRead.get_future();
  Backend b([&](const Seen&, tcp::socket& s) {
    Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\n\r\n" +
                Chunk("first"));
    firstReadDone.wait();  // the client must see "first" before anything else is sent
    Send(s, Chunk("second") + "0\r\n\r\n");
    return true;
  });
  Transport t;
  OutboundRequest req = Get(b);
  std::string got = RunCo([&]() -> asio::awaitable<std::string> {
    RoundTripResult res = co_await t.RoundTrip(req, {});
    EXPECT_FALSE(res.reply->DeclaredLength().has_value());
    std::array<char, 32768> buf;
    auto [n, ec] = co_await res.reply->ReadSome(buf);
    std::string first(buf.data(), n);
    firstRead.set_value();
    std::string all = first + "|";
    for (;;) {
      auto [m, ec2] = co_await res.reply->ReadSome(buf);
      all.append(buf.data(), m);
      if (ec2) break;
    }
    co_return all;
  }());
  EXPECT_EQ(got, "first|second");
}

TEST(Transport, Failures) {
  Backend b([](const Seen& seen, tcp::socket& s) {
    if (seen.target == "/lie") Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    if (seen.target == "/garbage") Send(s, "this is not http\r\n\r\n");
    if (seen.target == "/reset") return false;
    if (seen.target == "/bighead") {
      Send(s, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(11u << 20, 'a') + "\r\n\r\n");
    }
    return false;
  });
  Transport t;
  const std::string closed = std::to_string(ClosedPort());
  struct Case {
    std::string name;
    std::function<void(OutboundRequest&)> change;
    std::string wantError;  // prefix; "" when the header arrives and the body fails
    bool wantWritten;
  };
  const std::vector<Case> cases = {
      {"closed port", [&](OutboundRequest& r) { r.port = closed; },
       "dial tcp 127.0.0.1:" + closed + ": Connection refused", false},
      {"scheme", [](OutboundRequest& r) { r.scheme = "localhost"; }, "unsupported protocol scheme \"localhost\"",
       false},
      {"no host", [](OutboundRequest& r) { r.host = ""; }, "no Host in request URL", false},
      {"CRLF in a value", [](OutboundRequest& r) { r.headers.insert("X-Evil", "a\r\nInjected: 1"); },
       "invalid header field \"X-Evil\"", false},
      {"bad method", [](OutboundRequest& r) { r.method = "GET /x HTTP/1.1\r\n"; }, "invalid method", false},
      {"garbage reply", [](OutboundRequest& r) { r.target = "/garbage"; }, "read from", true},
      {"closed before reply", [](OutboundRequest& r) { r.target = "/reset"; }, "read from", true},
      {"reply header over 10 MiB", [](OutboundRequest& r) { r.target = "/bighead"; }, "read from", true},
      {"body shorter than declared", [](OutboundRequest& r) { r.target = "/lie"; }, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundRequest req = Get(b);
    c.change(req);
    Fetched f = RunCo(fetch(t, req));
    EXPECT_EQ(f.written, c.wantWritten);
    if (c.wantError.empty()) {
      EXPECT_EQ(f.error, "");
      EXPECT_EQ(f.body, "short");
      EXPECT_TRUE(f.bodyError);
    } else {
      EXPECT_EQ(f.error.substr(0, c.wantError.size()), c.wantError) << f.error;
    }
  }
}

TEST(Transport, ReplacesAPooledConnectionTheBackendClosed) {
  // Keep-alive reply, then the backend closes the connection anyway. A
  // request with a body finds it closed before sending; one without is sent
  // on it, and again on a new connection when it ends without a reply.
  for (const std::optional<std::string_view> body : {std::optional<std::string_view>(),
                                                     std::optional<std::string_view>("q=1")}) {
    SCOPED_TRACE(body ? "with a body" : "without a body");
    Backend b([](const Seen&, tcp::socket& s) {
      Send(s, Reply(200, "once"));
      return false;
    });
    Transport t;
    for (int i = 0; i < 3; ++i) {
      OutboundRequest req = Get(b);
      req.body = body;
      Fetched f = RunCo(fetch(t, req));
      ASSERT_EQ(f.error, "");
      EXPECT_EQ(f.body, "once");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(b.Connections(), 3);
  }
}

TEST(Transport, CancellationEndsTheExchange) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Backend b([&](const Seen& seen, tcp::socket& s) {
    if (seen.target == "/body") Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    released.wait();
    return false;
  });
  Transport t;
  for (std::string target : {"/header", "/body"}) {
    SCOPED_TRACE(target);
    Fetched f = RunCo([&]() -> asio::awaitable<Fetched> {
      asio::cancellation_signal sig;
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      timer.async_wait([&](auto) { sig.emit(asio::cancellation_type::terminal); });
      co_return co_await fetch(t, Get(b, target), sig.slot());
    }());
    if (target == "/header") {
      EXPECT_EQ(f.error, "context canceled");
    } else {
      EXPECT_EQ(f.error, "");
      EXPECT_EQ(f.body, "abc");
      EXPECT_EQ(f.bodyError, asio::error::operation_aborted);
    }
  }
  release.set_value();
}

TEST(Transport, ReplyHeaderBlockIsCappedAtTenMiB) {
  // Each backend path sends one header shape; "/flood..." never ends its header.
  Backend b([](const Seen& seen, tcp::socket& s) {
    const std::string field = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    if (seen.target == "/nine") {
      for (int i = 0; i < 9000; ++i) head += field;  // about 9 MiB: allowed
      Send(s, head + "\r\nok");
      return true;
    }
    Send(s, head);
    // 64 MiB of header lines, long or as short as a line can be
    const std::string line = seen.target == "/flood-long" ? field : "a:\r\n";
    std::string piece;
    while (piece.size() < (1u << 20)) piece += line;
    boost::system::error_code ec;
    for (int i = 0; i < 64 && !ec; ++i) asio::write(s, asio::buffer(piece), ec);
    return false;
  });
  Transport t;
  Fetched nine = RunCo(fetch(t, Get(b, "/nine")));
  ASSERT_EQ(nine.error, "");
  EXPECT_EQ(nine.body, "ok");
  EXPECT_EQ(nine.headers.count("X-Pad"), 9000u);

  for (std::string target : {"/flood-long", "/flood-short"}) {
    SCOPED_TRACE(target);
    const long before = testsupport::PeakKiB();
    Fetched f = RunCo(fetch(t, Get(b, target)));
    EXPECT_NE(f.error.find("header limit"), std::string::npos) << f.error;
    // the block is refused at 10 MiB, whatever its lines cost once parsed
    EXPECT_LT(testsupport::PeakKiB() - before, 40 * 1024);
  }
}

TEST(Transport, ConnectionsStayOnTheirIoContext) {
  Backend b(Backend::Fixed("x"));
  asio::io_context other;  // outlives the client, which holds connections made on it
  Transport t;
  const OutboundRequest req = Get(b);
  const std::string key = "http://127.0.0.1:" + std::to_string(b.Port());
  // A connection opened and left idle on the test context...
  ASSERT_EQ(RunCo(fetch(t, req)).body, "x");
  ASSERT_EQ(t.IdleCount(key), 1u);
  // ...is not taken by a request on another context, which opens its own.
  auto onOther = asio::co_spawn(other, fetch(t, req), asio::use_future);
  other.run();
  EXPECT_EQ(onOther.get().body, "x");
  EXPECT_EQ(b.Connections(), 2);
  EXPECT_EQ(t.IdleCount(key), 2u);
  // Each context reuses its own.
  ASSERT_EQ(RunCo(fetch(t, req)).body, "x");
  other.restart();
  auto again = asio::co_spawn(other, fetch(t, req), asio::use_future);
  other.run();
  EXPECT_EQ(again.get().body, "x");
  EXPECT_EQ(b.Connections(), 2);
  auto seen = b.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].connection, seen[0].connection);
  EXPECT_EQ(seen[3].connection, seen[1].connection);
}

// A backend whose listen queue holds a single connection: once that place is
// taken by a connection it does not accept, every further dial hangs, so a
// request can only be served on a connection that comes free.
class HeldDialBackend {
 public:
  HeldDialBackend() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldDialBackend() {
    for (int fd : fds_) ::close(fd);
    ::close(listenFd_);
  }
  unsigned short Port() const { return port_; }
  // Accepts one connection (blocking).
  int Accept() {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    fds_.push_back(fd);
    return fd;
  }
  // Takes the listen queue's only place with a connection nobody accepts.
  void FillQueue() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds_.push_back(fd);
  }
  // Reads one request header from fd.
  static void ReadRequest(int fd) {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
  }

 private:
  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> fds_;
};

TEST(Transport, AConnectionThatComesFreeIsHandedToAWaitingRequest) {
  HeldDialBackend b;
  Transport t;
  OutboundRequest req;
  req.method = "GET";
  req.scheme = "http";
  req.host = "127.0.0.1";
  req.port = std::to_string(b.Port());
  req.target = "/x";
  const std::string key = "http://127.0.0.1:" + req.port;

  auto first = asio::co_spawn(Io(), fetch(t, req), asio::use_future);
  const int conn = b.Accept();
  HeldDialBackend::ReadRequest(conn);
  b.FillQueue();
  // The second request finds no idle connection and dials, in vain.
  auto second = asio::co_spawn(Io(), fetch(t, req), asio::use_future);
  asio::post(Io(), asio::use_future).get();
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ASSERT_EQ(::write(conn, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(first.get().body, "ok");
  // The first request's connection carries the second request at once.
  HeldDialBackend::ReadRequest(conn);
  ASSERT_EQ(::write(conn, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "still waiting for its dial";
  EXPECT_EQ(second.get().body, "ok");
  EXPECT_EQ(t.IdleCount(key), 1u);

  // Once the queue has room the held dial completes and is kept idle.
  b.Accept();
  for (int i = 0; i < 200 && t.IdleCount(key) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(t.IdleCount(key), 2u);
}

// A crowd of requests forwarded at once, to a backend slower than their
// arrival, with few descriptors to spare: the client keeps its connections
// to the host within a share of the open-files limit and serves the rest of
// the crowd on connections that come free, instead of running out of
// descriptors (which a dial reported as "Operation canceled").
TEST(Transport, ACrowdWithinTheOpenFilesLimitIsServedWithoutRunningOut) {
  Backend b([](const Seen&, tcp::socket& s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Send(s, Reply(200, "x"));
    return true;
  });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto used = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                       std::filesystem::directory_iterator()));
  // Room for 150 connections with both their ends in this process.
  rlimit low = saved;
  low.rlim_cur = used + 300;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    Transport t;  // its connections per host: the least, 64
    const OutboundRequest req = Get(b);
    constexpr int kCrowd = 400;
    std::vector<std::future<Fetched>> crowd;
    for (int i = 0; i < kCrowd; ++i) crowd.push_back(asio::co_spawn(Io(), fetch(t, req), asio::use_future));
    int served = 0;
    std::string firstError;
    for (auto& f : crowd) {
      Fetched got = f.get();
      if (got.error.empty() && got.body == "x") {
        ++served;
      } else if (firstError.empty()) {
        firstError = got.error;
      }
    }
    EXPECT_EQ(served, kCrowd) << firstError;
    EXPECT_LE(b.Connections(), 64);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
