// The server over real loopback sockets: a test client in this process talks
// to a server whose chain is made of small test steps (a responder that
// renders a stored error as JSON and flushes, a check that fails on demand,
// and a handler whose behaviour the query chooses).
#include "platform/http/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace http = platform::http;
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Reply = beast::http::response<beast::http::string_body>;

// A blocking-style client whose every operation gives up after a few seconds.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* host = "127.0.0.1") { Connect(port, host); }
  // A client whose socket is open but not connected yet (its descriptor exists).
  Client() { sock_.open(tcp::v4()); }

  void Connect(std::uint16_t port, const char* host = "127.0.0.1") {
    sock_.connect({asio::ip::make_address(host), port});
  }

  void Send(std::string_view raw) { asio::write(sock_, asio::buffer(raw)); }

  // Reads one reply; ok=false when the connection ended or nothing came in time.
  bool Read(Reply& out, bool head = false) {
    // The parser is new for each reply while buf_ stays, because one read may bring in the start
    // of the next reply; those bytes have to be there for the following call when requests are
    // pipelined.
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(boost::none);
    // A reply to HEAD announces a length but sends no body. Without skip the parser would wait for
    // bytes that never come.
    parser.skip(head);
    boost::system::error_code result = asio::error::timed_out;
    beast::http::async_read(sock_, buf_, parser, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    if (!runFor(3s)) return false;
    if (result) return false;
    out = parser.release();
    return true;
  }

  Reply Get(std::string_view raw) {
    Send(raw);
    Reply reply;
    EXPECT_TRUE(Read(reply)) << raw;
    return reply;
  }

  // Everything until the server closes the connection (or `within` passes).
  std::string ReadToClose(std::chrono::milliseconds within = 3000ms, bool* closed = nullptr) {
    // Bytes that an earlier Read took in beyond its reply come first, and are then consumed so
    // that they are not delivered twice.
    std::string all(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    bool ended = false;
    std::array<char, 4096> chunk{};
    // Each completed read starts the next through this function object, which the handlers capture
    // by reference; runFor drains the handlers before this frame is left.
    std::function<void()> readMore = [&] {
      sock_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
        all.append(chunk.data(), n);
        if (ec) {
          ended = true;
          return;
        }
        readMore();
      });
    };
    readMore();
    runFor(within);
    if (closed != nullptr) *closed = ended;
    return all;
  }

  void Close() { sock_.close(); }
  tcp::socket& Socket() { return sock_; }

 private:
  // Runs pending operations; false (and cancels them) when they do not finish in time.
  bool runFor(std::chrono::milliseconds limit) {
    // An io_context that has run out of work stays stopped, and run_for would then return at once
    // without doing anything, so each use has to restart it first.
    ioc_.restart();
    ioc_.run_for(limit);
    if (ioc_.stopped()) return true;
    // Time is up with an operation still pending. Cancelling only asks for its end: the handler
    // still has to run, with an abort error, and the second run waits for that, because the
    // handler refers to variables of the caller.
    sock_.cancel();
    ioc_.restart();
    ioc_.run();
    return false;
  }

  asio::io_context ioc_;
  tcp::socket sock_{ioc_};
  beast::flat_buffer buf_;
};

std::string request(std::string_view method, std::string_view target, std::string_view extra = "",
                    std::string_view body = "") {
  // Each line in extra must bring its own CRLF. Content-Length is added only for a non-empty body,
  // so tests that frame a body themselves, for example in chunks, leave body empty and append
  // their bytes to the result.
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  out += extra;
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// What the test handler saw, for tests that look inside.
struct Observed {
  // Counted by handlers on the server's threads and read by the test's thread, hence atomic.
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
  std::atomic<int> mixed{0};
};

// Renders a stored error as the gateway's JSON error reply and flushes it.
awaitable<void> responder(http::Request& r) {
  // Runs the rest of the chain before looking for an error, so it has to be registered ahead of
  // the steps whose errors it renders.
  co_await r.Next();
  if (auto err = r.Error()) {
    platform::errors::CodeRecord rec = platform::errors::CodeOf(err);
    r.WriteJson(boost::json::object{{"error_code", rec.code}, {"error_msg", rec.message}});
    co_await r.Flush();
  }
}

// Fails with 1005 and ends the chain when the request carries X-Fail.
awaitable<void> check(http::Request& r) {
  if (!r.HeaderValue("X-Fail").empty()) {
    r.SetError(platform::errors::NewCodedError({1005, "缺少参数：%s", r.QueryValue("detail")}, "",
                                               platform::errors::NewError("缺少参数：%s")));
    // Leaving without Next ends the chain here. For GET the handler is skipped and WriteJson makes
    // the status 200. DELETE has no handler, so this is the last step, the Next that ran it sets
    // 404, and the JSON goes out under that status.
    co_return;
  }
  co_await r.Next();
}

}  // namespace

class ServerTest : public ::testing::Test {
 protected:
  void start(std::function<void(http::ServerSettings&)> tweak = {}) {
    http::ServerSettings s;
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the real one comes
    // back from Listen and is kept in port_.
    s.Address = {"127.0.0.1:0"};
    s.Threads = 2;
    s.ReadTimeout = 2s;
    s.IdleTimeout = 2s;
    s.ServerAgent = "test-gateway";
    if (tweak) tweak(s);
    server_ = std::make_unique<http::Server>(s);
    // The order is the nesting: responder is outermost and sees the errors of check and of the
    // handler.
    server_->Use(responder);
    server_->Use(check);
    http::Step h = [this](http::Request& r) { return handler(r); };
    server_->Handle("GET", h);
    server_->Handle("POST", h);
    auto bound = server_->Listen();
    ASSERT_EQ(bound.size(), 1u);
    port_ = bound[0].port;
    server_->Start();
  }

  // The steps hold a pointer to this fixture and count into observed_, which by declaration order
  // would be destroyed before server_. Dropping the server here ends it while everything its steps
  // use still exists.
  void TearDown() override { server_.reset(); }

  awaitable<void> handler(http::Request& r) {
    std::string what = r.QueryValue("do");
    if (what == "throw") throw std::runtime_error("boom");
    if (what == "length") {
      r.ReplyHeader().Set("Content-Length", "999");
      r.ReplyHeader().Set("Server", "backend");
      r.Write("four");
    } else if (what == "flush") {
      // The status has to be set before Flush, which sends the header; afterwards it could no
      // longer reach the caller.
      r.SetStatus(201);
      r.Write("first,");
      co_await r.Flush();
      r.Write("second");
    } else if (what == "break") {
      // a streamed reply whose source fails after its first piece went out
      r.Write("partial");
      co_await r.Flush();
      throw std::runtime_error("source broke off");
    } else if (what == "body") {
      http::Body body = co_await r.ReadBody();
      r.Write(std::to_string(body.bytes.size()) + (body.whole ? " whole " : " cut ") + body.bytes);
    } else if (what == "wait") {
      bool slept = co_await r.Sleep(std::chrono::milliseconds(std::stoi(r.QueryValue("ms"))));
      (slept ? observed_.finished : observed_.cancelled)++;
      r.Write(slept ? "slept" : std::string(http::kContextCanceled));
    } else if (what == "ctx") {
      std::string mine = r.QueryValue("id");
      // Every request uses the same name for its value, and the pause that follows lets others run
      // in between, so a store shared between requests would show up as a foreign id.
      r.SetValue("who", std::make_shared<std::string>(mine));
      (void)co_await r.Sleep(20ms);
      auto seen = r.Value<std::string>("who");
      if (!seen || *seen != mine) observed_.mixed++;
      r.Write(*seen);
    } else if (what == "client") {
      r.Write(r.ClientAddress());
    } else if (what == "nothing") {
      // neither status nor bytes: completion makes it 200
    } else {
      r.Write("handled " + r.Method() + " " + r.Path() + " ?" + r.RawQuery());
    }
  }

  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  Observed observed_;
};

TEST_F(ServerTest, PipelineOutcomes) {
  start();
  const std::string json1005 = R"({"error_code":1005,"error_msg":"缺少参数：%s"})";
  // traceId is false for the replies that are flushed before the chain ends: their header is gone
  // when completion adds its fields, so they are chunked and carry no Trace-ID.
  struct Case {
    std::string raw;
    int status;
    std::string body;
    bool traceId;
  };
  // The path is decoded before dot segments are resolved, so /a%2f..%2fb becomes /a/../b and then
  // /b, while the raw query is passed on untouched. OPTIONS is served by the handler of the method
  // named in Access-Control-Request-Method. In the throw row the body has three parts: the
  // failure's text from Next, responder's JSON, and the status text that completion appends.
  const Case cases[] = {
      {request("GET", "/a/b/"), 200, "handled GET /a/b ?", true},
      {request("GET", "/"), 200, "handled GET / ?", true},
      {request("GET", "//"), 200, "handled GET / ?", true},
      {request("GET", "/a%20b/?x=%zz&y=1"), 200, "handled GET /a b ?x=%zz&y=1", true},
      {request("GET", "/a/./b/../c/?q=/.."), 200, "handled GET /a/c ?q=/..", true},
      {request("GET", "/../../etc"), 200, "handled GET /etc ?", true},
      {request("GET", "/a/%2e%2E/%2e/b"), 200, "handled GET /b ?", true},
      {request("GET", "/a%2f..%2fb"), 200, "handled GET /b ?", true},
      {request("GET", "/a/b/.."), 200, "handled GET /a ?", true},
      {request("GET", "/a/.."), 200, "handled GET / ?", true},
      {request("GET", "http://other:1/x/../abs/?q=1"), 200, "handled GET /abs ?q=1", true},
      {request("POST", "/p", "", "data"), 200, "handled POST /p ?", true},
      {request("GET", "http://other:1/abs/?q=1"), 200, "handled GET /abs ?q=1", true},
      {request("PUT", "/a/b"), 404, "Not Found", true},
      {request("DELETE", "/a", "X-Fail: 1\r\n"), 404, json1005 + "Not Found", false},
      {request("GET", "/a", "X-Fail: 1\r\n"), 200, json1005, false},
      {request("POST", "/a", "X-Fail: 1\r\n"), 200, json1005, false},
      {request("OPTIONS", "/o", "Access-Control-Request-Method: POST\r\n"), 200, "handled OPTIONS /o ?", true},
      {request("OPTIONS", "/o", "Access-Control-Request-Method: PUT\r\n"), 404, "Not Found", true},
      {request("OPTIONS", "/o"), 404, "Not Found", true},
      {request("GET", "/x?do=nothing"), 200, "", true},
      {request("GET", "/x?do=throw"), 500,
       "exception recovered: boom{\"error_code\":68,\"error_msg\":\"Internal Panic\"}Internal Server Error", false},
      {request("GET", "/x?do=flush"), 201, "first,second", false},
  };
  for (const auto& c : cases) {
    Client client(port_);
    Reply reply = client.Get(c.raw);
    EXPECT_EQ(reply.result_int(), c.status) << c.raw;
    EXPECT_EQ(reply.body(), c.body) << c.raw;
    EXPECT_EQ(reply.count("Trace-ID") == 1, c.traceId) << c.raw;
    if (c.traceId) {
      EXPECT_EQ(reply["Server"], "test-gateway");
      EXPECT_EQ(reply.count("Transfer-Encoding"), 0u);
      EXPECT_EQ(reply["Content-Length"], std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(reply["Transfer-Encoding"], "chunked") << c.raw;
    }
  }
}

// The bytes after the head of replies flushed before their chain ended: each
// flushed piece is one chunk, what completion adds is one more, and the
// terminator ends them once.
TEST_F(ServerTest, FlushedRepliesGoOutAsChunksThenOneTerminator) {
  start();
  auto chunk = [](std::string_view bytes) {
    // Twenty bytes hold the sixteen hex digits of a 64-bit size, CR, LF and the terminating zero.
    // "first," has six bytes and becomes 6, CRLF, the text, CRLF.
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + std::string(bytes) + "\r\n";
  };
  const std::string json1005 = R"({"error_code":1005,"error_msg":"缺少参数：%s"})";
  // Without this field the server would keep the connection open and ReadToClose would have to
  // wait for the idle timeout.
  const std::string close = "Connection: close\r\n";
  struct Case {
    std::string raw;
    std::string body;  // as sent, after the head
  };
  const Case cases[] = {
      {request("GET", "/a", close + "X-Fail: 1\r\n"), chunk(json1005) + "0\r\n\r\n"},
      {request("DELETE", "/a", close + "X-Fail: 1\r\n"), chunk(json1005) + chunk("Not Found") + "0\r\n\r\n"},
      {request("GET", "/x?do=flush", close), chunk("first,") + chunk("second") + "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.Send(c.raw);
    bool closed = false;
    std::string raw = client.ReadToClose(3000ms, &closed);
    EXPECT_TRUE(closed) << c.raw;
    std::size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    EXPECT_NE(raw.substr(0, end).find("Transfer-Encoding: chunked"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(end + 4), c.body) << c.raw;
  }
}

TEST_F(ServerTest, CompletionReplacesLengthAndServerHeaders) {
  start();
  Client client(port_);
  // The handler claims 999 bytes and writes four. Sent as it stands, that length would leave the
  // client waiting for 995 more bytes.
  Reply reply = client.Get(request("GET", "/x?do=length"));
  EXPECT_EQ(reply.body(), "four");
  EXPECT_EQ(reply["Content-Length"], "4");
  EXPECT_EQ(reply.count("Server"), 1u);
  EXPECT_EQ(reply["Server"], "test-gateway");
  std::string trace(reply["Trace-ID"]);
  EXPECT_EQ(trace.size(), 32u);
  EXPECT_EQ(trace.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The second field of a traceparent header is the trace id of the calling side, and the server
  // goes on with it. A header that cannot be parsed is ignored and a new id is made.
  Reply continued =
      client.Get(request("GET", "/", "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n"));
  EXPECT_EQ(continued["Trace-ID"], "4bf92f3577b34da6a3ce929d0e0e4736");
  Reply fresh = client.Get(request("GET", "/", "traceparent: garbage\r\n"));
  EXPECT_NE(fresh["Trace-ID"], trace);
  EXPECT_EQ(fresh["Trace-ID"].size(), 32u);
}

TEST_F(ServerTest, EmptyAgentSendsNoServerHeader) {
  start([](auto& s) { s.ServerAgent.clear(); });
  Client client(port_);
  EXPECT_EQ(client.Get(request("GET", "/")).count("Server"), 0u);
}

TEST_F(ServerTest, Http10FlushedReplyIsCloseDelimited) {
  start();
  Client client(port_);
  // HTTP/1.0 knows no chunked coding, and the length is not known when the first piece is flushed,
  // so closing the connection is the one way left to mark the end of the body.
  client.Send("GET /x?do=flush HTTP/1.0\r\n\r\n");
  bool closed = false;
  std::string raw = client.ReadToClose(3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 201 Created\r\n")) << raw;
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(raw.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(raw.ends_with("\r\n\r\nfirst,second")) << raw;
}

TEST_F(ServerTest, HeadRepliesCarryNoBody) {
  start();
  Client client(port_);
  client.Send(request("HEAD", "/"));
  Reply head;
  ASSERT_TRUE(client.Read(head, true));
  EXPECT_EQ(head.result_int(), 404);
  // The length is that of "Not Found", the text a 404 reply carries for other methods. If those
  // nine bytes were sent all the same, the next reply on this connection would not parse.
  EXPECT_EQ(head["Content-Length"], "9");
  // the connection is still in step: the next reply parses
  EXPECT_EQ(client.Get(request("GET", "/k")).body(), "handled GET /k ?");
}

TEST_F(ServerTest, ListensOnChosenPortAndRefusesBadAddress) {
  start();
  EXPECT_NE(port_, 0);
  http::ServerSettings s;
  s.Address = {"127.0.0.1:" + std::to_string(port_)};
  http::Server clash(s);
  EXPECT_THROW(clash.Listen(), http::ListenError);
  s.Address = {"127.0.0.1:notaport"};
  http::Server bad(s);
  EXPECT_THROW(bad.Listen(), http::ListenError);
}

TEST_F(ServerTest, ServesOnEveryConfiguredAddress) {
  http::ServerSettings s;
  s.Address = {"127.0.0.1:0", "[::1]:0"};
  // Built by hand because start() insists on exactly one bound address.
  http::Server server(s);
  http::Step ok = [](http::Request& r) -> awaitable<void> {
    r.Write(r.ClientAddress());
    co_return;
  };
  server.Handle("GET", ok);
  std::vector<http::Bound> bound;
  // A machine without an IPv6 loopback cannot bind the second address; the test is then skipped,
  // not failed.
  try {
    bound = server.Listen();
  } catch (const http::ListenError& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].address, "127.0.0.1:" + std::to_string(bound[0].port));
  EXPECT_EQ(bound[1].address, "[::1]:" + std::to_string(bound[1].port));
  server.Start();
  Client v4(bound[0].port);
  EXPECT_EQ(v4.Get(request("GET", "/")).body(), "127.0.0.1");
  Client v6(bound[1].port, "::1");
  EXPECT_EQ(v6.Get(request("GET", "/")).body(), "::1");  // brackets removed from the remote host
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  start();
  Client client(port_);
  // All three requests leave in one write and the replies must come back in the same order. The
  // handler does not read "xyz", so the server has to pass over those three bytes before it can
  // find the third request.
  client.Send(request("GET", "/one") + request("POST", "/two", "", "xyz") + request("GET", "/three"));
  for (const char* want : {"handled GET /one ?", "handled POST /two ?", "handled GET /three ?"}) {
    Reply reply;
    ASSERT_TRUE(client.Read(reply));
    EXPECT_EQ(reply.body(), want);
    EXPECT_TRUE(reply.keep_alive());
  }
  // Connection: close from the caller ends the connection after the reply.
  Reply last = client.Get(request("GET", "/last", "Connection: close\r\n"));
  EXPECT_FALSE(last.keep_alive());
  bool closed = false;
  client.ReadToClose(2000ms, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, KeepAliveOffClosesAfterEachReply) {
  start([](auto& s) { s.KeepAlive = false; });
  Client client(port_);
  Reply reply = client.Get(request("GET", "/"));
  EXPECT_EQ(reply["Connection"], "close");
  bool closed = false;
  client.ReadToClose(2000ms, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, BadRequestsGetAClearErrorAndClose) {
  start([](auto& s) { s.MaxHeaderBytes = 256; });
  struct Case {
    std::string raw;
    std::string statusLine;
  };
  // An undecodable path is refused, unlike an undecodable query pair, which is just skipped. The
  // last row has two different lengths, so the end of the body cannot be told.
  const Case cases[] = {
      {request("GET", "/", "X-Big: " + std::string(400, 'a') + "\r\n"), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {request("GET", "/bad%zz"), "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.Send(c.raw);
    bool closed = false;
    std::string raw = client.ReadToClose(2000ms, &closed);
    EXPECT_TRUE(raw.starts_with(c.statusLine + "\r\n")) << raw;
    EXPECT_TRUE(closed) << c.raw;
  }
  // and the server still serves
  Client client(port_);
  EXPECT_EQ(client.Get(request("GET", "/ok")).result_int(), 200);
}

TEST_F(ServerTest, BodyLimit) {
  start([](auto& s) { s.ClientMaxBodySize = 10; });
  struct Case {
    std::string raw;
    std::string body;
    bool keptAlive;
  };
  // A body of exactly ten bytes is whole. Of fifteen the handler gets the first ten, and the
  // connection is not kept. With chunks the limit counts the data across chunk borders: of eight
  // and eight bytes, all of the first and two of the second arrive.
  const Case cases[] = {
      {request("POST", "/?do=body", "", "0123456789"), "10 whole 0123456789", true},
      {request("POST", "/?do=body", "", "0123456789abcde"), "10 cut 0123456789", false},
      {request("POST", "/?do=body", "Transfer-Encoding: chunked\r\n") + "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
       "10 whole 0123456789", true},
      {request("POST", "/?do=body", "Transfer-Encoding: chunked\r\n") + "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n",
       "10 cut 0123456789", false},
      {request("POST", "/?do=body", "Content-Length: 0\r\n"), "0 whole ", true},
  };
  for (const auto& c : cases) {
    Client client(port_);
    Reply reply = client.Get(c.raw);
    EXPECT_EQ(reply.body(), c.body) << c.raw;
    EXPECT_EQ(reply.keep_alive(), c.keptAlive) << c.raw;
  }
}

// A body whose length two readers could see differently is refused with 400
// and the connection closed, so nothing of it can pass as a next request;
// framing that has one reading is served and the connection kept.
TEST_F(ServerTest, AmbiguousOrMalformedFramingIsRefusedAndCloses) {
  start();
  const std::string ok = "5\r\nhello\r\n0\r\n\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // Two pieces of this length are refused together, whether both are extensions, both trailers or
  // one of each. The many small chunks below add up to about 70,000 bytes of extensions, so they
  // show that the allowance covers the whole body and is not renewed for each chunk.
  const std::string ext(40 * 1024, 'e');
  std::string manyChunks;  // 700 one-byte chunks with 100 bytes of extension each
  for (int i = 0; i < 700; ++i) manyChunks += "1;n=" + std::string(96, 'v') + "\r\nx\r\n";
  struct Case {
    std::string name;
    std::string raw;
    std::string body;  // the handler's reply when served; empty when refused
  };
  auto post = [](std::string_view fields, std::string_view body) {
    return "POST /?do=body HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n" + std::string(body);
  };
  // The overflow row sends 1 and sixteen zeros, which is 2 to the power of 64, one more than a
  // 64-bit size can hold; cut to 64 bits it would read as 0 and end the body early. The row that
  // appends smuggled would draw a second reply if the server took the chunked reading.
  const Case cases[] = {
      {"chunked", post("Transfer-Encoding: chunked\r\n", ok), "5 whole hello"},
      {"upper-case chunked", post("Transfer-Encoding: CHUNKED\r\n", ok), "5 whole hello"},
      {"blanks around chunked", post("Transfer-Encoding:   chunked  \r\n", ok), "5 whole hello"},
      {"chunk size with leading zeros", post("Transfer-Encoding: chunked\r\n", "0005\r\nhello\r\n000\r\n\r\n"),
       "5 whole hello"},
      {"small extensions and trailers",
       post("Transfer-Encoding: chunked\r\n", "5;a=1;b=\"q\"\r\nhello\r\n0;end\r\nX-Sum: 1\r\n\r\n"),
       "5 whole hello"},
      {"identical lengths", post("Content-Length: 5, 5\r\n", "hello"), "5 whole hello"},
      {"identical lengths, two fields", post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"),
       "5 whole hello"},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", ok + smuggled), ""},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n", ok), ""},
      {"chunked twice in one field", post("Transfer-Encoding: chunked, chunked\r\n", ok), ""},
      {"chunked in two fields", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", ok), ""},
      {"identity", post("Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello"), ""},
      {"empty coding", post("Transfer-Encoding: \r\n", ""), ""},
      {"chunked in HTTP/1.0", "POST /?do=body HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + ok, ""},
      {"chunked then length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", ok), ""},
      {"length then chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", ok), ""},
      {"other coding and length", post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"), ""},
      {"differing lengths in a list", post("Content-Length: 5, 6\r\n", "hello!"), ""},
      {"differing lengths in two fields", post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), ""},
      {"chunk size overflow", post("Transfer-Encoding: chunked\r\n", "1" + std::string(16, '0') + "\r\nx\r\n0\r\n\r\n"),
       ""},
      {"chunk size not hexadecimal", post("Transfer-Encoding: chunked\r\n", "zz\r\nx\r\n0\r\n\r\n"), ""},
      {"extensions over the allowance in one chunk",
       post("Transfer-Encoding: chunked\r\n", "1;" + ext + ext + "\r\nx\r\n0\r\n\r\n"), ""},
      {"extensions over the allowance in many chunks",
       post("Transfer-Encoding: chunked\r\n", manyChunks + "0\r\n\r\n"), ""},
      {"extensions and trailers over the allowance",
       post("Transfer-Encoding: chunked\r\n", "1;" + ext + "\r\nx\r\n0\r\nX-T: " + ext + "\r\n\r\n"), ""},
      {"trailers over the allowance",
       post("Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\nX-A: " + ext + "\r\nX-B: " + ext + "\r\n\r\n"), ""},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.Send(c.raw);
    if (!c.body.empty()) {
      Reply reply;
      ASSERT_TRUE(client.Read(reply)) << c.name;
      EXPECT_EQ(reply.body(), c.body) << c.name;
      EXPECT_TRUE(reply.keep_alive()) << c.name;
      // A further request on the same connection shows that the server stopped exactly at the end
      // of the body, neither leaving bytes behind nor taking too many.
      EXPECT_EQ(client.Get(request("GET", "/next")).body(), "handled GET /next ?") << c.name;
      continue;
    }
    bool closed = false;
    std::string raw = client.ReadToClose(3000ms, &closed);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << "\n" << raw;
    // The search starts after the first character, so it passes over the reply's own status line
    // and finds only a second one.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << c.name << ": one reply only\n" << raw;
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

// A reply that fails after its header went out is cut short: the failure's
// text follows what was sent, then the connection closes with no last chunk,
// so the caller's client sees a truncated body rather than a whole one.
TEST_F(ServerTest, ReplyBrokenAfterFlushIsNotCompleted) {
  start();
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    Client client(port_);
    client.Send(std::string("GET /x?do=break ") + version + "\r\nHost: x\r\n\r\n");
    bool closed = false;
    std::string raw = client.ReadToClose(3000ms, &closed);
    EXPECT_TRUE(closed) << version;
    EXPECT_TRUE(raw.starts_with(std::string(version) + " 200 OK\r\n")) << raw;
    EXPECT_NE(raw.find("partial"), std::string::npos) << raw;
    EXPECT_NE(raw.find("exception recovered: source broke off"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << raw;

    Client parsed(port_);
    parsed.Send(std::string("GET /x?do=break ") + version + "\r\nHost: x\r\n\r\n");
    Reply reply;
    // A chunked body without its last chunk is an error to the parser. In HTTP/1.0 the close
    // itself ends the body, so there the same broken reply parses as complete.
    EXPECT_EQ(parsed.Read(reply), std::string(version) == "HTTP/1.0") << version << ": a chunked reply is incomplete";
  }
}

TEST_F(ServerTest, UnreadBodyIsSkippedForTheNextRequest) {
  start();
  Client client(port_);
  // PUT has no handler and nobody reads the 5000 bytes. If they stayed in the stream, they would
  // be taken for the start of the next request.
  client.Send(request("PUT", "/ignored", "", std::string(5000, 'b')) + request("GET", "/next"));
  Reply first;
  Reply second;
  ASSERT_TRUE(client.Read(first));
  ASSERT_TRUE(client.Read(second));
  EXPECT_EQ(first.result_int(), 404);
  EXPECT_EQ(second.body(), "handled GET /next ?");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  start();
  Client client(port_);
  // Only the header is sent. The interim reply has to come from the handler's ReadBody, and the
  // body follows once it has arrived, as a client that asks for 100-continue does.
  client.Send("POST /?do=body HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  Reply interim;
  ASSERT_TRUE(client.Read(interim));
  EXPECT_EQ(interim.result_int(), 100);
  client.Send("abc");
  Reply reply;
  ASSERT_TRUE(client.Read(reply));
  EXPECT_EQ(reply.body(), "3 whole abc");
}

TEST_F(ServerTest, SlowCallersAreCutOffOthersServed) {
  start([](auto& s) {
    s.ReadTimeout = 300ms;
    s.IdleTimeout = 200ms;
  });
  Client slowHeader(port_);
  slowHeader.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes the header block
  Client slowBody(port_);
  slowBody.Send("POST /?do=body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  Client other(port_);
  EXPECT_EQ(other.Get(request("GET", "/fine")).result_int(), 200);

  bool closed = false;
  auto t0 = std::chrono::steady_clock::now();
  // An unfinished header block gets no reply at all. The bound of 1.5 seconds leaves room above
  // the 300 ms ReadTimeout and stays below the two seconds ReadToClose would wait.
  EXPECT_EQ(slowHeader.ReadToClose(2000ms, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  std::string raw = slowBody.ReadToClose(2000ms, &closed);
  EXPECT_TRUE(closed);
  // A body that stops arriving still reaches the handler: ReadBody returns the three of 100 bytes
  // that came, marked as not whole.
  EXPECT_NE(raw.find("3 cut abc"), std::string::npos) << raw;

  // the idle connection from before is closed after IdleTimeout
  other.ReadToClose(1500ms, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, CallerLeavingCancelsTheRequest) {
  // Longer than the five seconds the handler wants to sleep, so the read timeout cannot be what
  // ends the wait.
  start([](auto& s) { s.ReadTimeout = 10s; });
  {
    Client client(port_);
    client.Send(request("GET", "/?do=wait&ms=5000"));
    std::this_thread::sleep_for(100ms);
    client.Close();
  }
  // Waits at most two seconds, well under the five of the handler's sleep, so a server that missed
  // the caller leaving would still be asleep here and fail the check.
  for (int i = 0; i < 100 && observed_.cancelled == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(observed_.cancelled, 1);
  EXPECT_EQ(observed_.finished, 0);

  // so is a later request of a kept-alive connection, whose wait for it
  // went on from the first request's watch
  {
    Client client(port_);
    EXPECT_EQ(client.Get(request("GET", "/first")).body(), "handled GET /first ?");
    std::this_thread::sleep_for(50ms);
    client.Send(request("GET", "/?do=wait&ms=5000"));
    std::this_thread::sleep_for(100ms);
    client.Close();
  }
  for (int i = 0; i < 100 && observed_.cancelled == 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(observed_.cancelled, 2);

  // bytes of a pipelined request that arrive while the handler waits are kept
  Client client(port_);
  // The first request sleeps 200 ms and the second arrives after about 50. Watching for the
  // caller's departure must not swallow those bytes, since they are the next request.
  client.Send(request("GET", "/?do=wait&ms=200"));
  std::this_thread::sleep_for(50ms);
  client.Send(request("GET", "/second"));
  Reply first;
  Reply second;
  ASSERT_TRUE(client.Read(first));
  ASSERT_TRUE(client.Read(second));
  EXPECT_EQ(first.body(), "slept");
  EXPECT_EQ(second.body(), "handled GET /second ?");
}

TEST_F(ServerTest, OutOfDescriptorsAcceptWaitsAndGoesOn) {
  start();
  Client caller;  // its descriptor exists before the limit is lowered
  // Capturing starts before the descriptors are counted, since the capture itself may take one.
  testing::internal::CaptureStdout();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = saved;
  // The limit is one above the highest number allowed. With 20 as the highest in use it becomes
  // 22, so number 21 is free and the filler loop gets at least one descriptor. Only the soft limit
  // changes, which can be raised again without privileges.
  low.rlim_cur = static_cast<rlim_t>(highest + 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;  // take every descriptor still free
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());

  caller.Connect(port_);  // completes in the kernel; the server cannot accept it yet
  caller.Send(request("GET", "/late"));
  std::this_thread::sleep_for(150ms);
  ::close(fillers.back());  // one descriptor free again
  fillers.pop_back();
  Reply reply;
  // The result is kept and checked later: a failing ASSERT here would leave the test with the low
  // limit and the fillers still in place for the tests after it.
  bool answered = caller.Read(reply);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answered);
  EXPECT_EQ(reply.body(), "handled GET /late ?");
  EXPECT_NE(out.find("accept"), std::string::npos) << out;
}

TEST_F(ServerTest, ContextValuesStayWithTheirRequest) {
  start();
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 40; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      Client client(port_);
      return client.Get(request("GET", "/?do=ctx&id=" + std::to_string(i))).body();
    }));
  }
  for (int i = 0; i < 40; ++i) EXPECT_EQ(replies[i].get(), std::to_string(i));
  EXPECT_EQ(observed_.mixed, 0);
}

TEST_F(ServerTest, ClientAddressFromPeerOrHeaders) {
  start();
  Client client(port_);
  EXPECT_EQ(client.Get(request("GET", "/?do=client")).body(), "127.0.0.1");
  EXPECT_EQ(client.Get(request("GET", "/?do=client", "X-Forwarded-For: 10.1.1.1, 10.2.2.2\r\n")).body(), "10.1.1.1");
}

TEST_F(ServerTest, ErrorLogLineEscapesCallerText) {
  start();
  testing::internal::CaptureStdout();
  Client client(port_);
  // The server decodes detail to a text with a line feed and a quote, which ends up in the error.
  // The log shows the target still encoded, as it was sent, but has to escape the decoded text: a
  // raw line feed would end the line before "fake".
  Reply reply = client.Get(request("GET", "/e?detail=a%0Afake%22line", "X-Fail: 1\r\nUser-Agent: ua\"x\r\n"));
  client.Get(request("GET", "/fine"));  // a request without error logs nothing
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.result_int(), 200);
  auto firstLineEnd = out.find('\n');
  ASSERT_NE(firstLineEnd, std::string::npos) << out;
  std::string line = out.substr(0, firstLineEnd);
  // The parts leave out what changes from run to run: the time, the trace id and the later digits
  // of the duration, of which 0.0 fixes only that it was below a tenth of a second.
  for (const char* part : {"[ERRO]", " 200 \"GET http test /e?detail=a%0Afake%22line HTTP/1.1\" 0.0", ", 127.0.0.1, \"\", ",
                           "\"ua\\\"x\"", "1005, \"缺少参数：%s\", \"a\\nfake\\\"line\""}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
  }
  EXPECT_EQ(out.find("/fine"), std::string::npos);
}
