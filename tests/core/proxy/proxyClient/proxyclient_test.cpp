/*
 * Tests one forwarding attempt from end to end over loopback sockets. A Client sends raw bytes to
 * the process-wide Gateway; the handler installed there by OneAttempt reads the body, runs Attempt
 * against a scripted Backend and stores the outcome. The tests then compare what the backend
 * received, what the client got back and how the attempt ended. A OneAttempt must be set up before
 * its client sends and must outlive the requests it handles, since the handler stays in the
 * Gateway and writes into it.
 */
#include "core/proxy/proxyClient/proxyclient.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "common/gatecode/gatecode.h"
#include "core/proxy/proxyClient/backend.h"
#include "core/proxy/proxyClient/gateway.h"

namespace {

using namespace testing_backend;
using testing_gateway::Client;
using testing_gateway::Gateway;
namespace ph = platform::http;
using proxyClient::BackendReply;
using proxyClient::KeptBody;

using End = proxyClient::AttemptOutcome::End;

// Installs a gateway handler that forwards once through a proxy for `url`
// and records the attempt's outcome.
struct OneAttempt {
  // An empty modify means no response hook and an empty tweakBody leaves the kept body alone.
  // bodyWritten is handed to Attempt as if an earlier attempt had already sent the body.
  OneAttempt(std::string url, proxyClient::ModifyResponse modify = {}, std::function<void(KeptBody&)> tweakBody = {},
             bool bodyWritten = false) {
    // Everything but this is captured by value, since the handler runs after the constructor has
    // returned. The captures live in the closure, which the Gateway holds through a shared pointer
    // for as long as a request is running in it, even if another handler is installed meanwhile.
    Gateway::Get().SetHandler([this, url, modify, tweakBody, bodyWritten](ph::Request& r) -> asio::awaitable<void> {
      ph::Body read = co_await r.ReadBody();
      r.ReplaceBody(read.bytes);
      KeptBody body{read.bytes, read.whole};
      // Runs after the request got its bytes back, so a tweak changes only the KeptBody given to
      // Attempt.
      if (tweakBody) tweakBody(body);
      auto proxy = proxyClient::CreateCustomProxyClient(boost::urls::url(url), modify, addresses);
      proxyClient::AttemptOutcome out = co_await proxy.Attempt(r, body, bodyWritten);
      // Taken only after the co_await, so the lock is not held while the coroutine is suspended.
      // It is needed because the handler runs on the gateway's threads while the test thread
      // polls.
      std::lock_guard lock(mu);
      outcomes.push_back(std::move(out));
    });
  }
  std::vector<proxyClient::AttemptOutcome> Outcomes() {
    std::lock_guard lock(mu);
    return outcomes;
  }
  // The failure texts of the attempts that neither answered nor were refused.
  std::vector<std::string> Errors() {
    std::vector<std::string> errors;
    for (const auto& out : Outcomes()) {
      if (out.end != End::kAnswered && out.end != End::kRefused) errors.push_back(out.detail);
    }
    return errors;
  }

  std::mutex mu;
  std::vector<proxyClient::AttemptOutcome> outcomes;
  // Supplies the bid list row: the path ends in north, and the backend is asked for business=N1.
  proxyClient::AddressTable addresses{{"north", zxbase::Value(std::string("N1"))}};
};

TEST(ForwardingProxy, TheRequestAsTheBackendSeesIt) {
  Backend b(Backend::Fixed("ok"));
  // The path /base shows which requests use the proxy URL's own path: the bid list goes to /base,
  // while the other rows keep the path the client asked for.
  OneAttempt attempt(b.Url() + "/base");
  struct Case {
    std::string name;
    std::string request;  // raw, without the final blank line
    std::string wantMethod, wantTarget;
    std::vector<std::pair<std::string, std::string>> want;  // header: value ("" = absent)
    std::string wantBody;
  };
  // In the bid list row the date 2024-01-05 becomes the day's first and last second in UTC:
  // 1704412800 and, 86399 later, 1704499199. The GET also turns into a POST with an empty body.
  const std::vector<Case> cases = {
      {"ordinary POST",
       "POST /api/x?appid=A&b=2 HTTP/1.1\r\nHost: gw.example:8080\r\nContent-Length: 4\r\n"
       "Connection: keep-alive, X-Private\r\nX-Private: p\r\nKeep-Alive: 5\r\nProxy-Authorization: x\r\n"
       "Te: deflate, trailers\r\nTrailer: X-T\r\nX-Keep: k\r\nX-Forwarded-For: 1.1.1.1\r\n"
       "X-Forwarded-For: 3.3.3.3\r\n",
       "POST", "/api/x?appid=A&b=2",
       {{"Host", "gw.example:8080"}, {"X-Private", ""}, {"Keep-Alive", ""}, {"Connection", ""},
        {"Proxy-Authorization", ""}, {"Trailer", ""}, {"Te", "trailers"}, {"X-Keep", "k"},
        {"X-Forwarded-For", "1.1.1.1, 3.3.3.3, 127.0.0.1"}, {"User-Agent", ""}, {"Accept-Encoding", "gzip"}},
       "body"},
      {"decoded specials are encoded again",
       "GET /a%3Fb%23c%20d%0D%0Ae/ HTTP/1.1\r\nHost: gw\r\nTe: deflate\r\nUser-Agent: ua/1\r\n", "GET",
       "/a%3Fb%23c%20d%0D%0Ae", {{"Te", ""}, {"User-Agent", "ua/1"}, {"X-Forwarded-For", "127.0.0.1"}}, ""},
      {"upgrade kept", "GET /ws HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n", "GET", "/ws",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, ""},
      {"bid list", "GET /open/getAllbid/north?date=2024-01-05&page=3 HTTP/1.1\r\nHost: gw\r\n", "POST",
       "/base?startTime=1704412800&page=3&business=N1&endTime=1704499199", {{"Content-Length", "0"}}, ""},
      {"chunked body", "POST /c HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0", "POST", "/c",
       {{"Transfer-Encoding", "chunked"}}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    // Ends the header block. In the chunked row the text already runs up to the last chunk's size,
    // 0, so this ends that size line and the further line break below closes the body.
    std::string raw = c.request + "\r\n";
    if (c.wantBody == "body") raw += "body";
    if (c.name == "chunked body") raw += "\r\n";
    auto reply = client.Call(raw);
    EXPECT_EQ(reply.result_int(), 200);
    EXPECT_EQ(reply.body(), "ok");
    ASSERT_FALSE(b.Requests().empty());
    // The backend records a request before it answers, so once the reply is here the last entry
    // belongs to this case.
    const Seen s = b.Requests().back();
    EXPECT_EQ(s.method, c.wantMethod);
    EXPECT_EQ(s.target, c.wantTarget);
    EXPECT_EQ(s.body, c.wantBody);
    for (const auto& [name, value] : c.want) {
      std::string got;
      // Beast keeps fields of the same name next to each other, so the walk can stop at the first
      // other name. Joining the values lets X-Forwarded-For match whether it came as one field or
      // several.
      for (auto it = s.headers.find(name); it != s.headers.end() && boost::beast::iequals(it->name_string(), name); ++it) {
        got += (got.empty() ? "" : ", ") + std::string(it->value());
      }
      EXPECT_EQ(got, value) << name;
    }
    EXPECT_TRUE(attempt.Errors().empty());
  }
}

TEST(ForwardingProxy, InvalidUpgradeFailsTheAttempt) {
  Backend b(Backend::Fixed("ok"));
  OneAttempt attempt(b.Url());
  Client client;
  client.Call("GET /ws HTTP/1.1\r\nHost: gw\r\nConnection: upgrade\r\nUpgrade: web\xffsocket\r\n\r\n");
  ASSERT_EQ(attempt.Errors().size(), 1u);
  EXPECT_NE(attempt.Errors()[0].find("invalid protocol"), std::string::npos);
  // The attempt fails before anything is sent: the byte 0xff in the Upgrade value is enough to
  // stop it.
  EXPECT_TRUE(b.Requests().empty());
}

TEST(ForwardingProxy, TheReplyAsTheCallerSeesIt) {
  const std::string text(70000, 't');  // more than two copy pieces
  Backend b([&](const Seen& seen, tcp::socket& s) {
    if (seen.target == "/gzip") {
      Send(s, Reply(200, Gzip(text), "Content-Encoding: gzip\r\n"));
    } else {
      Send(s, Reply(203, "reply", "Connection: X-Secret\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\nX-Ok: ok\r\n"));
    }
    return true;
  });
  OneAttempt attempt(b.Url());
  Client client;
  auto plain = client.Call("GET /plain HTTP/1.1\r\nHost: gw\r\n\r\n");
  EXPECT_EQ(plain.result_int(), 203);
  EXPECT_EQ(plain.body(), "reply");
  EXPECT_EQ(plain["X-Ok"], "ok");
  EXPECT_EQ(plain.count("X-Secret"), 0u);
  EXPECT_EQ(plain.count("Keep-Alive"), 0u);

  // The backend sends gzip both times. This caller did not ask for it, so the body arrives decoded
  // and without its Content-Encoding; the next one names gzip itself and gets the compressed bytes
  // untouched.
  auto decoded = client.Call("GET /gzip HTTP/1.1\r\nHost: gw\r\n\r\n");
  EXPECT_EQ(decoded.body(), text);
  EXPECT_EQ(decoded.count("Content-Encoding"), 0u);
  auto encoded = client.Call("GET /gzip HTTP/1.1\r\nHost: gw\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(encoded["Content-Encoding"], "gzip");
  EXPECT_EQ(encoded.body(), Gzip(text));
}

TEST(ForwardingProxy, ALengthlessReplyIsFlushedPieceByPiece) {
  for (std::string contentType : {"text/plain", "text/event-stream; charset=utf-8"}) {
    SCOPED_TRACE(contentType);
    std::promise<void> callerSawFirst;
    auto sawFirst = callerSawFirst.get_future();
    const bool eventStream = contentType != "text/plain";
    Backend b([&](const Seen&, tcp::socket& s) {
      if (eventStream) {
        // declared length, but an event stream is flushed all the same
        Send(s, "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: 12\r\n\r\nfirst,");
      } else {
        Send(s, "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    Chunk("first,"));
      }
      // The second piece waits until the caller has seen the first. If the gateway held the first
      // back, the wait would end after 5 s and late!! would go out instead, so the test fails
      // rather than hangs. Both second pieces have 6 bytes, which fills the declared length of 12.
      if (sawFirst.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        Send(s, eventStream ? "late!!" : Chunk("late!!") + "0\r\n\r\n");
        return false;
      }
      Send(s, eventStream ? "second" : Chunk("second") + "0\r\n\r\n");
      return true;
    });
    OneAttempt attempt(b.Url());
    Client client;
    client.SendRaw("GET /s HTTP/1.1\r\nHost: gw\r\n\r\n");
    // Raw reading is needed here: Call returns only after a whole reply, which the backend does
    // not finish before the promise below is set.
    std::string first = client.ReadUntil("first,");
    callerSawFirst.set_value();
    std::string rest = client.ReadUntil("0\r\n\r\n");
    EXPECT_NE(first.find("first,"), std::string::npos);
    EXPECT_EQ(first.find("late"), std::string::npos);
    EXPECT_NE(rest.find("second"), std::string::npos);
  }
}

TEST(ForwardingProxy, ResponseModificationHook) {
  Backend b([](const Seen& seen, tcp::socket& s) {
    Send(s, Reply(seen.target == "/bad" ? 500 : 200, R"({"error_code":0})", "Content-Type: application/json\r\n"));
    return true;
  });
  int calls = 0;
  // The hook decides the attempt's end: a code gives kRefused and is stored in the outcome, while
  // nullopt lets the reply through, including a body replaced here.
  OneAttempt attempt(b.Url(), [&](BackendReply& reply) -> asio::awaitable<std::optional<gatecode::ErrCode>> {
    ++calls;
    if (reply.Status() != 200) co_return 1007;
    EXPECT_EQ(reply.Headers().Get("Content-Type"), "application/json");
    ph::Body body = co_await reply.ReadBody(1 << 20);
    EXPECT_TRUE(body.whole);
    reply.ReplaceBody(body.bytes + "+seen");
    co_return std::nullopt;
  });
  Client client;
  auto ok = client.Call("GET /ok HTTP/1.1\r\nHost: gw\r\n\r\n");
  EXPECT_EQ(ok.body(), R"({"error_code":0}+seen)");
  auto bad = client.Call("GET /bad HTTP/1.1\r\nHost: gw\r\n\r\n");
  EXPECT_EQ(bad.result_int(), 200);  // nothing of the backend's reply was written
  EXPECT_EQ(bad.body(), "");
  const auto outcomes = attempt.Outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].end, End::kAnswered);
  EXPECT_EQ(outcomes[1].end, End::kRefused);
  EXPECT_EQ(outcomes[1].code, 1007);
  EXPECT_EQ(calls, 2);
}

TEST(ForwardingProxy, TheHookReadsTheBodyUpToItsLimit) {
  const std::string hundred(100, 'h');
  Backend b(Backend::Fixed(hundred));
  for (std::size_t limit : {100, 99}) {
    SCOPED_TRACE(limit);
    ph::Body seen;
    OneAttempt attempt(b.Url(), [&](BackendReply& reply) -> asio::awaitable<std::optional<gatecode::ErrCode>> {
      seen = co_await reply.ReadBody(limit);
      co_return std::nullopt;
    });
    Client client;
    client.Call("GET /x HTTP/1.1\r\nHost: gw\r\n\r\n");
    // A limit equal to the body's 100 bytes still counts as whole; with 99 the flag is false
    // although the bytes are all there.
    EXPECT_EQ(seen.whole, limit >= hundred.size());
    EXPECT_EQ(seen.bytes, hundred);  // read in one piece: the limit is passed by less than a piece
  }
}

TEST(ForwardingProxy, AReplyThatBreaksOffEndsTheAttemptBrokenOff) {
  Backend b([](const Seen&, tcp::socket& s) {
    Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    return false;
  });
  OneAttempt attempt(b.Url());
  Client client;
  // Only sent, not read: the client's Read throws on a reply that ends early, and the outcome is
  // what counts here.
  client.SendRaw("GET /x HTTP/1.1\r\nHost: gw\r\n\r\n");
  // Nothing signals the end of the attempt to the test, so it polls, for about 2 s at most.
  for (int i = 0; i < 200 && attempt.Outcomes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto outcomes = attempt.Outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].end, End::kBrokeOff);
  EXPECT_FALSE(outcomes[0].detail.empty());
}

TEST(ForwardingProxy, BodyIsSentAtMostOnceAndOnlyWhole) {
  Backend b(Backend::Fixed("ok"));
  const std::string post = "POST /p HTTP/1.1\r\nHost: gw\r\nContent-Length: 4\r\n\r\nbody";
  struct Case {
    std::string name;
    std::string url;
    std::function<void(KeptBody&)> tweak;
    bool writtenBefore;  // an earlier attempt wrote the body
    End wantEnd;
    // Tells whether this attempt wrote the body, not whether some attempt did: the row already
    // sent expects false. After a failed connection it is false too, as no byte of the body went
    // out.
    bool wantWritten;
  };
  const std::vector<Case> cases = {
      {"sent", b.Url(), {}, false, End::kAnswered, true},
      {"already sent", b.Url(), {}, true, End::kNotSent, false},
      {"not read whole", b.Url(), [](KeptBody& k) { k.whole = false; }, false, End::kNotSent, false},
      {"never connected", "http://127.0.0.1:" + std::to_string(ClosedPort()), {}, false, End::kFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend serves all rows and its list keeps growing, so each row compares with the count
    // before it.
    const std::size_t before = b.Requests().size();
    OneAttempt attempt(c.url, {}, c.tweak, c.writtenBefore);
    Client client;
    client.Call(post);
    const auto outcomes = attempt.Outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].end, c.wantEnd);
    EXPECT_EQ(b.Requests().size(), before + (c.wantEnd == End::kAnswered ? 1 : 0));
    EXPECT_EQ(outcomes[0].bodyWritten, c.wantWritten);
  }
}

TEST(ForwardingProxy, CallerLeavingCancelsTheSend) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the reply back so that the attempt is still waiting when the caller leaves. The 10 s
  // limit is longer than the polling below, so the end seen there cannot come from the backend
  // giving up.
  Backend b([&](const Seen&, tcp::socket&) {
    released.wait_for(std::chrono::seconds(10));
    return false;
  });
  OneAttempt attempt(b.Url());
  {
    Client client;
    client.SendRaw("GET /slow HTTP/1.1\r\nHost: gw\r\n\r\n");
    while (b.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Closed only once the backend has recorded the request, so the cancellation meets an attempt
    // that is already under way.
    client.Close();
  }
  for (int i = 0; i < 200 && attempt.Errors().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(attempt.Errors(), std::vector<std::string>{"context canceled"});
  // Frees the backend's handler; otherwise the Backend's destructor, which joins that thread,
  // would wait for the rest of the 10 s.
  release.set_value();
}

}  // namespace
