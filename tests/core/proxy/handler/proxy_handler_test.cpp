// The proxy handler in the real pipeline, with its route slots in a real Redis
// server (GATEWAY_REDIS_ADDR, started by scripts/services) and small backends
// on 127.0.0.1. Every test uses slot lists of its own process.
#include "core/proxy/proxy_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "common/gatecode/gatecode.h"
#include "core/proxy/proxyClient/backend.h"
#include "core/proxy/proxyClient/gateway.h"
#include "core/router/router.h"
#include "core/util/reqlimit.h"
#include "zxbase/redis/await.h"
#include "zxbase/redis/redis.h"
#include "zxlog/zxlog.h"

namespace {

using namespace testing_backend;
using testing_gateway::Client;
using testing_gateway::Gateway;
namespace ph = platform::http;
using namespace std::chrono_literals;

// Error records, by trace id.
class Records : public zxlog::Hook {
 public:
  // Called on whichever thread writes the log line, hence the lock. Levels other than error are
  // dropped, so the tests can count failures exactly.
  void Fire(zxlog::Record& r) override {
    if (r.level != zxlog::Level::kError) return;
    std::lock_guard lock(mu_);
    byTrace_[r.traceId].push_back(r.message);
  }
  // Returns a copy made under the lock, so the caller can go through it while new records arrive.
  // An unknown trace id gives an empty list.
  std::vector<std::string> For(const std::string& traceId) {
    std::lock_guard lock(mu_);
    return byTrace_[traceId];
  }
  // Every message recorded so far that contains `part`.
  std::vector<std::string> Containing(const std::string& part) {
    // Searches across all traces, for a test that has no reply and so no trace id to ask for.
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (const auto& [trace, messages] : byTrace_) {
      for (const auto& m : messages) {
        if (m.find(part) != std::string::npos) found.push_back(m);
      }
    }
    return found;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> byTrace_;
};

Records& records() {
  // The hook is added once, on the first call. The shared_ptr lives on the heap and is never
  // freed, so the hook still exists for log lines written while the process ends.
  static auto* r = [] {
    auto hook = std::make_shared<Records>();
    zxlog::ProcessLogger().AddHook(hook);
    return new std::shared_ptr<Records>(hook);
  }();
  return **r;
}

bool redisReady() {
  // Runs once per process, and later calls get the same answer. The pool is registered under the
  // name "other", which all Redis calls in these tests use, and the error table is filled before a
  // test builds a coded error.
  static bool ready = [] {
    const char* addr = std::getenv("GATEWAY_REDIS_ADDR");
    if (addr == nullptr || *addr == '\0') return false;
    zxbase::redis::InitRedisBySize(std::string("other=") + addr, std::chrono::seconds(240), std::chrono::seconds(2));
    gatecode::InitErrMap();
    return true;
  }();
  return ready;
}

// A route of this test process with `free` slots in its list (the size
// recorded for it is larger, so a slot given back twice would show).
std::shared_ptr<const util::ReqLimit> routeLimit(int free) {
  // Makes each route of the process different: process 4321 gets the ids 4321001, 4321002 and so
  // on, so processes running side by side do not share a list while each makes fewer than 1000
  // routes.
  static std::atomic<int> next{1};
  auto limit = std::make_shared<util::ReqLimit>(util::ReqLimit::ForRoute(std::int64_t{getpid()} * 1000 + next++, 100));
  // Comes before the pushes, so that only the slots added below are counted.
  Await(limit->Clear());
  std::vector<std::string> record{"SET", "{" + limit->Key + "}_size", "100"};
  (void)Await(zxbase::redis::Command("other", "test", std::move(record)));
  // RPUSH without values is an error in Redis, so for zero slots the list is simply not created.
  if (free > 0) Await(zxbase::redis::RPUSH("other", limit->Key, std::vector<zxbase::Value>(free, zxbase::Value(std::string("1")))));
  return limit;
}

// Redis reports length 0 for a list that does not exist, so a route without free slots needs no
// special case.
std::int64_t freeSlots(const util::ReqLimit& l) { return Await(zxbase::redis::LLEN("other", l.Key)); }

// What the chain ended with, as the error responder would see it.
struct Outcome {
  platform::errors::ErrorPtr error;
  bool handlerEntered = false;
};

// The tests fill this with designated initializers, which must follow the order of the members
// here.
struct Setup {
  std::string server;
  std::shared_ptr<const util::ReqLimit> limit;
  // Long enough to be measured: the first test relies on this default when it expects a reply
  // after 50 ms or more.
  std::chrono::milliseconds delay = 50ms;
  proxy::ResponseHook modify = {};
  platform::errors::ErrorPtr planted = {};  // an error stored before the handler runs
};

// Installs the handler under test behind a step that plants the route
// context, and records the error slot after it.
std::shared_ptr<Outcome> install(const Setup& s) {
  // Shared by the test and the installed handler, because the handler can still be running after
  // the client has gone.
  auto outcome = std::make_shared<Outcome>();
  auto route = std::make_shared<router::Router>();
  route->Status = 1;
  route->Server = s.server;
  route->ReqLimit = s.limit;
  ph::Step handler = proxy::ProxyHandler(s.delay, s.modify);
  // Captures by copy, the Setup included: s refers to a temporary of the caller that is gone when
  // requests arrive.
  Gateway::Get().SetHandler([=](ph::Request& r) -> asio::awaitable<void> {
    r.SetValue(std::string(router::kContextKey), std::make_shared<router::GContext>(router::GContext{route, {}}));
    // With nothing planted this stores a null error, which leaves the slot empty.
    r.SetError(s.planted);
    outcome->handlerEntered = true;
    // The exception is held back so that the error slot is read on both ways out, then thrown on,
    // because the pipeline around the handler has to turn it into the 500 reply some tests expect.
    std::exception_ptr failure;
    try {
      co_await handler(r);
    } catch (...) {
      failure = std::current_exception();
    }
    // Set only once the handler has ended, so tests without a reply wait for it as the sign that
    // the attempts are over.
    outcome->error = r.Error();
    if (failure) std::rethrow_exception(failure);
  });
  return outcome;
}

class ProxyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redisReady()) {
      // A fatal failure in SetUp keeps the test body from running without Redis.
      GTEST_FAIL() << "GATEWAY_REDIS_ADDR is not set: start the servers with "
                      "eval \"$(bash scripts/services start)\" or run scripts/test";
    }
    // Adds the hook before the test sends anything, so no record is missed.
    records();
  }
  // Waits a little for records written on another thread.
  std::vector<std::string> errorRecords(const std::string& traceId, std::size_t want) {
    // Waits up to 100 * 10 ms for the wanted number. The extra 20 ms after it let surplus records
    // show up as well, which is what makes a call with want 0 meaningful.
    for (int i = 0; i < 100 && records().For(traceId).size() < want; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    return records().For(traceId);
  }
};

const std::string kGet = "GET /api/x?appid=A HTTP/1.1\r\nHost: gw\r\n\r\n";

TEST_F(ProxyHandlerTest, ForwardsAndGivesTheSlotBack) {
  Backend b(Backend::Fixed("backend reply"));
  auto limit = routeLimit(5);
  // The path in the server text is not used: the backend must see the caller's own path and query,
  // as checked at the end.
  auto out = install({.server = b.Url() + "/ignored", .limit = limit});
  const auto start = std::chrono::steady_clock::now();
  auto reply = Client().Call(kGet);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(reply.result_int(), 200);
  EXPECT_EQ(reply.body(), "backend reply");
  EXPECT_EQ(out->error, nullptr);
  // One slot is taken for the request and given back after it, so the list is at 5 again.
  EXPECT_EQ(freeSlots(*limit), 5);
  ASSERT_EQ(b.Requests().size(), 1u);
  EXPECT_EQ(b.Requests()[0].target, "/api/x?appid=A");
}

TEST_F(ProxyHandlerTest, NothingHappensWithAnErrorStoredOrNoFreeSlot) {
  Backend b(Backend::Fixed("x"));
  struct Case {
    std::string name;
    int free;
    platform::errors::ErrorPtr planted;
    gatecode::ErrCode wantCode;
  };
  const std::vector<Case> cases = {
      {"error stored", 5, gatecode::NewErrorWithCode(1004, {"/api/x"}), 1004},
      {"no free slot", 0, nullptr, 1003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limit = routeLimit(c.free);
    // The delay is far longer than the 2 s allowed below, so a handler that waited before refusing
    // would fail the test.
    auto out = install({.server = b.Url(), .limit = limit, .delay = 5s, .planted = c.planted});
    const auto start = std::chrono::steady_clock::now();
    Client().Call(kGet);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // no wait
    ASSERT_NE(out->error, nullptr);
    EXPECT_EQ(platform::errors::CodeOf(out->error).code, c.wantCode);
    if (c.wantCode == 1003) {
      EXPECT_EQ(platform::errors::CodeOf(out->error).detail, "");
    }
    // A request that got no slot must not give one back: the empty list has to stay at 0, and the
    // untouched one at 5.
    EXPECT_EQ(freeSlots(*limit), c.free);
  }
  EXPECT_TRUE(b.Requests().empty());
}

TEST_F(ProxyHandlerTest, TenAttemptsThen1007) {
  // Nothing listens on this port, so each attempt fails while connecting.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string server;
    std::string wantRecordPrefix;
  };
  // In "localhost:8080" the part before the colon is read as a URL scheme. That fails inside each
  // attempt, so it is tried again and logged like a refused connection.
  const std::vector<Case> cases = {
      {closed, "ErrorHandler dial tcp 127.0.0.1:"},
      {"localhost:8080", "ErrorHandler unsupported protocol scheme \"localhost\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto limit = routeLimit(5);
    auto out = install({.server = c.server, .limit = limit, .delay = 1ms});
    auto reply = Client().Call(kGet);
    ASSERT_NE(out->error, nullptr);
    EXPECT_EQ(platform::errors::CodeOf(out->error).code, 1007);
    EXPECT_EQ(platform::errors::CodeOf(out->error).detail, "代理异常:" + c.server);
    // The reply's Trace-ID is the key under which the hook filed the records of this request.
    auto logged = errorRecords(std::string(reply["Trace-ID"]), 10);
    // One record for each attempt, ten in all, although the caller gets one error.
    ASSERT_EQ(logged.size(), 10u);
    for (const auto& line : logged) EXPECT_EQ(line.rfind(c.wantRecordPrefix, 0), 0u) << line;
    // The slot is held across all attempts and given back once, not once per attempt.
    EXPECT_EQ(freeSlots(*limit), 5);
  }
}

TEST_F(ProxyHandlerTest, SucceedsOnTheSecondAttempt) {
  std::atomic<int> calls{0};
  Backend b([&](const Seen&, tcp::socket& s) {
    // Returning false closes the connection without a reply, which counts as a failed attempt and
    // may be tried again.
    if (++calls == 1) return false;  // connection dropped before a reply
    Send(s, Reply(200, "second"));
    return true;
  });
  auto limit = routeLimit(5);
  auto out = install({.server = b.Url(), .limit = limit, .delay = 1ms});
  auto reply = Client().Call(kGet);
  EXPECT_EQ(reply.body(), "second");
  EXPECT_EQ(out->error, nullptr);
  // Only the failed first attempt is logged, although the request succeeds.
  EXPECT_EQ(errorRecords(std::string(reply["Trace-ID"]), 1).size(), 1u);
  EXPECT_EQ(freeSlots(*limit), 5);
}

TEST_F(ProxyHandlerTest, TheResponseHookDecides) {
  Backend b([](const Seen&, tcp::socket& s) {
    Send(s, Reply(500, "backend failure"));
    return true;
  });
  struct Case {
    std::string name;
    // What the hook returns, beside the error it stores. With 1007 returned and 1002 stored, the
    // returned code wins. In the first two rows the stored detail does not come through; in the
    // third the codes agree and the hook's own message and detail are kept.
    gatecode::ErrCode refusal;
    gatecode::ErrCode wantCode;
    platform::errors::ErrorPtr stored;  // by the hook
    std::string wantMessage;
    std::string wantDetail;
  };
  const std::vector<Case> cases = {
      {"status 500", 1007, 1007, gatecode::NewErrorWithCode(1002, {"余额不足"}), "远端服务异常", ""},
      {"refused charge", 1002, 1002, gatecode::NewErrorWithCode(1002, {"余额不足"}), "余额不足", ""},
      {"a message of the hook's own", 1007, 1007, platform::errors::NewCodedError({1007, "own %s", "7"}, "", nullptr),
       "own %s", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limit = routeLimit(5);
    // Counted on the gateway's side, hence atomic. The hook holds a reference to it, which is
    // valid because Call waits for the reply.
    std::atomic<int> hooks{0};
    auto out = install({.server = b.Url(), .limit = limit, .delay = 1ms,
                        .modify = [&hooks, refusal = c.refusal, stored = c.stored](
                                      ph::Request& r, const router::GContext&, const std::string&,
                                      proxyClient::BackendReply&) -> asio::awaitable<std::optional<gatecode::ErrCode>> {
                          ++hooks;
                          r.SetError(stored);
                          co_return refusal;
                        }});
    // The backend serves all rows and its list of requests keeps growing, so each row counts from
    // here.
    const std::size_t before = b.Requests().size();
    auto reply = Client().Call(kGet);
    // The refused reply's body must not reach the caller.
    EXPECT_EQ(reply.body().find("backend failure"), std::string::npos);
    ASSERT_NE(out->error, nullptr);
    EXPECT_EQ(platform::errors::CodeOf(out->error).code, c.wantCode);
    EXPECT_EQ(platform::errors::CodeOf(out->error).message, c.wantMessage);
    EXPECT_EQ(platform::errors::CodeOf(out->error).detail, c.wantDetail);
    // A refusal is final: the hook runs once and the backend gets a single request.
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(b.Requests().size(), before + 1);
    EXPECT_TRUE(errorRecords(std::string(reply["Trace-ID"]), 0).empty());
    EXPECT_EQ(freeSlots(*limit), 5);
  }
}

TEST_F(ProxyHandlerTest, ACallerWhoLeavesIsNotForwardedNorLogged) {
  Backend b(Backend::Fixed("x"));
  auto limit = routeLimit(5);
  auto out = install({.server = b.Url(), .limit = limit, .delay = 300ms});
  {
    Client client;
    client.SendRaw(kGet);
    // The client leaves after 100 ms, well inside the 300 ms delay, so the handler has not
    // forwarded anything yet.
    std::this_thread::sleep_for(100ms);
    client.Close();
  }
  // No reply will come, so the test polls for up to 2 s until the handler has ended. The pause
  // after it gives the slot time to return.
  for (int i = 0; i < 200 && !out->error; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  ASSERT_NE(out->error, nullptr);
  EXPECT_EQ(platform::errors::CodeOf(out->error).code, 1007);
  EXPECT_TRUE(b.Requests().empty());
  EXPECT_EQ(freeSlots(*limit), 5);
}

// A caller who leaves while the backend holds its POST: the attempts after
// the cancelled one end as cancelled too, not as logged refusals to resend.
TEST_F(ProxyHandlerTest, ACallerWhoLeavesDuringTheExchangeEndsQuietly) {
  // Reads the request and holds it unanswered until the gateway lets go.
  Backend b([](const Seen&, tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    // Blocks until the gateway closes the connection, as no more bytes are sent to it.
    s.read_some(asio::buffer(&c, 1), ec);
    return false;
  });
  auto limit = routeLimit(5);
  auto out = install({.server = b.Url(), .limit = limit, .delay = 1ms});
  const std::size_t before = b.Requests().size();
  {
    Client client;
    client.SendRaw("POST /p HTTP/1.1\r\nHost: gw\r\nContent-Length: 4\r\n\r\nbody");
    // Leaves only when the backend has the request; closing earlier would test the delay before
    // forwarding instead.
    for (int i = 0; i < 200 && b.Requests().size() == before; ++i) std::this_thread::sleep_for(10ms);
    client.Close();
  }
  for (int i = 0; i < 200 && !out->error; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  ASSERT_NE(out->error, nullptr);
  EXPECT_EQ(platform::errors::CodeOf(out->error).code, 1007);
  // A POST that reached the backend must not be sent a second time.
  EXPECT_EQ(b.Requests().size(), before + 1);
  EXPECT_TRUE(records().Containing("already sent").empty());
  EXPECT_EQ(freeSlots(*limit), 5);
}

TEST_F(ProxyHandlerTest, AReplyThatBreaksOffIsTheInternalFailure) {
  std::atomic<int> calls{0};
  Backend b([&](const Seen&, tcp::socket& s) {
    ++calls;
    // Promises 100 bytes and sends 7, then closes the connection.
    Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    return false;
  });
  auto limit = routeLimit(5);
  auto out = install({.server = b.Url(), .limit = limit, .delay = 1ms});
  auto reply = Client().Call(kGet);
  // The caller gets a 500 and not the backend's 200, so the broken reply was not passed on.
  EXPECT_EQ(reply.result_int(), 500);
  EXPECT_NE(reply.body().find("exception recovered: backend reply broke off"), std::string::npos) << reply.body();
  EXPECT_EQ(calls, 1);  // no further attempt
  EXPECT_TRUE(errorRecords(std::string(reply["Trace-ID"]), 0).empty());
  EXPECT_EQ(freeSlots(*limit), 5);
}

TEST_F(ProxyHandlerTest, AServerTextThatIsNoURLIsTheInternalFailure) {
  auto limit = routeLimit(5);
  // Without a scheme and starting with a digit this is no URL at all, so it ends in an exception
  // at once, while "localhost:8080" above goes through ten attempts.
  auto out = install({.server = "10.0.0.5:8080", .limit = limit, .delay = 1ms});
  auto reply = Client().Call(kGet);
  EXPECT_EQ(reply.result_int(), 500);
  EXPECT_EQ(reply.body().rfind("exception recovered: ", 0), 0u) << reply.body();
  EXPECT_EQ(freeSlots(*limit), 5);
}

TEST_F(ProxyHandlerTest, ABodyIsSentOnceAndOnlyWhole) {
  Backend b([](const Seen&, tcp::socket&) { return false; });  // reads the request, never answers
  struct Case {
    std::string name;
    std::size_t bodySize;
    // The small body goes out with the first attempt, and the later ones must not repeat it. The
    // large one has 71680 bytes and must not reach the backend even in part.
    std::size_t wantBackendRequests;
  };
  const std::vector<Case> cases = {
      {"sent once, later attempts refused", 10, 1},
      {"over the body limit: never sent", 70 * 1024, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limit = routeLimit(5);
    auto out = install({.server = b.Url(), .limit = limit, .delay = 1ms});
    const std::size_t before = b.Requests().size();
    Client client;
    client.SendRaw("POST /p HTTP/1.1\r\nHost: gw\r\nContent-Length: " + std::to_string(c.bodySize) + "\r\n\r\n" +
                   std::string(c.bodySize, 'b'));
    // Waits for the reply, so the handler has finished before its outcome is read.
    client.Read();
    ASSERT_NE(out->error, nullptr);
    EXPECT_EQ(platform::errors::CodeOf(out->error).code, 1007);
    EXPECT_EQ(b.Requests().size(), before + c.wantBackendRequests);
    EXPECT_EQ(freeSlots(*limit), 5);
  }
}

TEST_F(ProxyHandlerTest, TheDefaultWaitIsTenSeconds) {
  std::atomic<std::int64_t> arrivedMs{0};
  const auto start = std::chrono::steady_clock::now();
  Backend b([&](const Seen&, tcp::socket& s) {
    // Measured where the request arrives, so the time for the reply is not counted.
    arrivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Send(s, Reply(200, "late"));
    return true;
  });
  auto limit = routeLimit(5);
  // Takes the delay from default server settings instead of a short one, so this test needs ten
  // real seconds.
  auto out = install({.server = b.Url(), .limit = limit, .delay = ph::ServerSettings{}.ForwardDelay});
  auto reply = Client().Call(kGet);
  EXPECT_EQ(reply.body(), "late");
  EXPECT_GE(arrivedMs.load(), 10'000);
  // The upper bound of 12 s leaves room for a slow machine but would show a second wait.
  EXPECT_LT(arrivedMs.load(), 12'000);
}

}  // namespace
