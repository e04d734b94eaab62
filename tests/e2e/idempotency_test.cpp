// Idempotency keys seen from callers: a key's first call is forwarded and
// charged once, its retries get the kept reply; conflicts, calls in flight,
// expired keys, a gateway killed after the charge, failing backends, and many
// callers retrying at random through two processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Taken from the account for each charged call: a balance of 1000 becomes 990 after one.
constexpr std::int64_t kPrice = 10;
// Shares code 1009 with kNotKept, so the tests compare whole bodies; the code alone would not tell
// the two apart.
const std::string kInFlight = R"({"error_code":1009,"error_msg":"重复请求：处理中，请稍候再试"})";
const std::string kNotKept = R"({"error_code":1009,"error_msg":"重复请求：已完成，应答未保存"})";
const std::string kConflict = R"({"error_code":1008,"error_msg":"幂等键已用于其他请求"})";
const std::string kBadKey = R"({"error_code":1006,"error_msg":"无效参数：Idempotency-Key"})";
const std::string kBackendFailed = R"({"error_code":1007,"error_msg":"远端服务异常"})";
const std::string kBusy = R"({"error_code":1003,"error_msg":"系统繁忙，请稍候再试"})";

// The backend echoes the body it got, after a pause when the body asks for one.
Answer echo(const Seen& s) {
  // The pause of 1.5 seconds is the window in which other tests' steps send a second call, fill a
  // slot or kill the gateway while this one is in flight.
  if (s.body.find("slow") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return Answer{200, {{"Content-Type", "application/json"}, {"ETag", "\"e1\""}},
                R"({"error_code":0,"echo":")" + s.body + "\"}"};
}

// Must build the same text as echo() above. The body is inserted without JSON escaping, so test
// bodies should hold no quotes or backslashes.
std::string echoed(const std::string& body) { return R"({"error_code":0,"echo":")" + body + "\"}"; }

// Takes the headers by value, so one signed set can be combined with several keys.
Headers withKey(Headers h, const std::string& key) {
  h.emplace_back("Idempotency-Key", key);
  return h;
}

bool replayed(const Reply& r) { return r.Header("Idempotent-Replayed") == "true"; }

// The condition is pasted into the SQL as it stands; the default "1" is true for each row and so
// counts all of the account's rows. The count is returned as text and compared with strings.
std::string logCount(Sql& sql, const std::string& appid, const std::string& where = "1") {
  return sql.Scalar("SELECT COUNT(*) FROM thirdparty.log WHERE appid=" + sql.Quote(appid) + " AND " + where);
}

// One gateway, backend and set of routes serve all tests of this suite. Each test therefore adds
// its own account, and measures the backend's call count as a difference from a value read
// beforehand, never as an absolute number.
class IdempotencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sql_ = new Sql;
    db_ = TestDatabase(*sql_);
    backend_ = new Backend(echo);
    base_ = "/e2e/idem" + std::to_string(UniqueId());
    AddRoute(*sql_, db_, {UniqueId(), base_ + "/priced", backend_->Url(), kPrice});
    AddRoute(*sql_, db_, {UniqueId(), base_ + "/free", backend_->Url(), 0});
    // The last field is the number of slots: with 0 no call is ever admitted, and with 1 on the
    // next route a single slow call blocks the others.
    AddRoute(*sql_, db_, {UniqueId(), base_ + "/full", backend_->Url(), kPrice, 0});
    AddRoute(*sql_, db_, {UniqueId(), base_ + "/single", backend_->Url(), kPrice, 1});
    AddRoute(*sql_, db_, {UniqueId(), base_ + "/open/getWinner", backend_->Url() + "/x", kPrice});
    Gateway::Options o;
    o.serverLines = "  idempotencyMaxBody: 200\n";
    gw_ = new Gateway(db_, o);
  }
  static void TearDownTestSuite() {
    // The gateway goes first, while the backend it forwards to still exists.
    delete gw_;
    delete backend_;
    delete sql_;
  }

  Reply post(const std::string& route, const Headers& headers, const std::string& body,
             const std::string& appid) const {
    return Call(gw_->Port(), "POST", base_ + route + "?appid=" + appid, headers, body);
  }

  static inline Sql* sql_ = nullptr;
  static inline std::string db_;
  static inline Backend* backend_ = nullptr;
  static inline Gateway* gw_ = nullptr;
  static inline std::string base_;
};

TEST_F(IdempotencyTest, RetriesOfOneKey) {
  // Both flags false means the gateway answered by itself, with a refusal that carries no replay
  // header.
  struct Step {
    std::string body;
    std::string reply;  // the caller's body
    bool replayed;
    bool forwarded;
  };
  struct Case {
    std::string name;
    std::string route;
    std::vector<Step> steps;  // one after another, with one key
    // Charges over all steps of the case; also the number of log rows expected with error_code=0,
    // so a free call must leave none.
    int charges;
  };
  // The JSON around the echo adds 26 bytes: 300 becomes 326, above the limit of 200, while the
  // one-letter bodies give 27 and are kept.
  const std::string big(300, 'b');  // the reply is above idempotencyMaxBody
  const Case cases[] = {
      {"same key twice",
       "/priced",
       {{"a", echoed("a"), false, true}, {"a", echoed("a"), true, false}, {"a", echoed("a"), true, false}},
       1},
      {"same key, another body",
       "/priced",
       {{"a", echoed("a"), false, true}, {"b", kConflict, false, false}, {"a", echoed("a"), true, false}},
       1},
      {"free route", "/free", {{"f", echoed("f"), false, true}, {"f", echoed("f"), true, false}}, 0},
      {"reply too large to keep",
       "/priced",
       {{big, echoed(big), false, true}, {big, kNotKept, false, false}},
       1},
      // not admitted: nothing was done, so the key stays free
      {"no slot", "/full", {{"n", kBusy, false, false}, {"n", kBusy, false, false}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account and a new key for each case, so the balance starts at 1000, the log at zero
    // rows, and no case finds a key used by another.
    const std::string appid = AddAccount(*sql_, "idem", "s", 1000);
    const Headers h = withKey(Signed(appid, "s"), "k-" + std::to_string(UniqueId()));
    for (const Step& step : c.steps) {
      const std::size_t before = backend_->Count();
      const Reply r = post(c.route, h, step.body, appid);
      // Refusals also come with status 200; only the body tells them from a success.
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, step.reply);
      EXPECT_EQ(replayed(r), step.replayed);
      EXPECT_EQ(backend_->Count(), before + (step.forwarded ? 1 : 0));
      if (step.replayed) {
        EXPECT_EQ(r.Header("ETag"), "\"e1\"");  // the headers that describe the body come back
      }
    }
    // With one charge this expects 990, however many retries the case made.
    EXPECT_EQ(Balance(*sql_, appid), 1000 - kPrice * c.charges);
    EXPECT_EQ(logCount(*sql_, appid, "error_code=0"), std::to_string(c.charges));
  }
}

TEST_F(IdempotencyTest, TwoConcurrentCallsWithOneKey) {
  const std::string appid = AddAccount(*sql_, "idem", "s", 1000);
  const Headers h = withKey(Signed(appid, "s"), "together");
  const std::size_t before = backend_->Count();
  Reply first;
  std::thread slow([&] { first = post("/priced", h, "slow", appid); });
  // The second arrives while the first waits for the backend.
  while (backend_->Count() == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Sent as soon as the backend has counted the first call, whose handler then pauses for 1.5
  // seconds, so the key is taken but has no reply yet.
  const Reply second = post("/priced", h, "slow", appid);
  slow.join();
  EXPECT_EQ(first.body, echoed("slow"));
  EXPECT_EQ(second.body, kInFlight);
  // Only after the join is the first reply complete; the same request that was refused as in
  // flight now gets that reply.
  const Reply later = post("/priced", h, "slow", appid);
  EXPECT_EQ(later.body, echoed("slow"));
  EXPECT_TRUE(replayed(later));
  EXPECT_EQ(backend_->Count(), before + 1);
  EXPECT_EQ(Balance(*sql_, appid), 1000 - kPrice);
}

TEST_F(IdempotencyTest, AReplayNeedsNoSlot) {
  const std::string appid = AddAccount(*sql_, "idem", "s", 1000);
  // This key must complete before the slot is taken, so that there is a kept reply to replay.
  const Headers done = withKey(Signed(appid, "s"), "done");
  EXPECT_FALSE(replayed(post("/single", done, "a", appid)));
  const std::size_t before = backend_->Count();
  std::thread holder([&] { (void)post("/single", withKey(Signed(appid, "s"), "holder"), "slow", appid); });
  while (backend_->Count() == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The route's one slot is taken: a new call is refused, the replay is not.
  EXPECT_EQ(post("/single", Signed(appid, "s"), "b", appid).body, kBusy);
  // Fetched before the join, while the holder still occupies the slot; after it the slot would be
  // free and the replay would prove nothing.
  const Reply again = post("/single", done, "a", appid);
  holder.join();
  EXPECT_EQ(again.body, echoed("a"));
  EXPECT_TRUE(replayed(again));
}

// Key and body are the same for both accounts. A lookup by key alone would replay the first reply
// to the second caller, who would then not be charged.
TEST_F(IdempotencyTest, KeysBelongToTheirAppid) {
  const std::string one = AddAccount(*sql_, "idem", "s", 1000);
  const std::string two = AddAccount(*sql_, "idem", "s", 1000);
  const Reply a = post("/priced", withKey(Signed(one, "s"), "shared"), "x", one);
  const Reply b = post("/priced", withKey(Signed(two, "s"), "shared"), "x", two);
  EXPECT_FALSE(replayed(a));
  EXPECT_FALSE(replayed(b));
  EXPECT_EQ(b.body, echoed("x"));
  EXPECT_EQ(Balance(*sql_, one), 1000 - kPrice);
  EXPECT_EQ(Balance(*sql_, two), 1000 - kPrice);
}

TEST_F(IdempotencyTest, BadKeysAreRefusedUnverifiedCallersIgnored) {
  const std::string appid = AddAccount(*sql_, "idem", "s", 1000);
  const std::size_t before = backend_->Count();
  // In turn: an empty key, one of 256 characters, one with bytes outside ASCII, and one with a
  // space inside.
  for (const std::string& key : {std::string(), std::string(256, 'k'), std::string("caf\xC3\xA9"),
                                 std::string("two words")}) {
    const Reply r = post("/priced", withKey(Signed(appid, "s"), key), "x", appid);
    EXPECT_EQ(r.body, kBadKey) << key;
  }
  // A bad key is refused before anything is forwarded or charged.
  EXPECT_EQ(backend_->Count(), before);
  EXPECT_EQ(Balance(*sql_, appid), 1000);
  // The quoted form is the same key as the bare one.
  EXPECT_FALSE(replayed(post("/priced", withKey(Signed(appid, "s"), "q-1"), "x", appid)));
  EXPECT_TRUE(replayed(post("/priced", withKey(Signed(appid, "s"), "\"q-1\""), "x", appid)));
  // An open path shape is not verified: its key, even a bad one, is not looked at.
  for (int i = 0; i < 2; ++i) {
    const Reply r = Call(gw_->Port(), "GET", base_ + "/open/getWinner", {{"Idempotency-Key", "open"}});
    EXPECT_FALSE(replayed(r));
  }
  const Reply bad = Call(gw_->Port(), "GET", base_ + "/open/getWinner", {{"Idempotency-Key", ""}});
  // The empty key that was refused on the verified route does not lead to that refusal here.
  EXPECT_NE(bad.body, kBadKey);
  // Four calls were forwarded: one for q-1, whose quoted retry was a replay, two with the key
  // "open", and one with the empty key.
  EXPECT_EQ(backend_->Count(), before + 4);
}

// The failure is kept under the key like a success: the retry gets it back although the backend
// would now answer properly. The caller needs a new key to have the call made again.
TEST(IdempotencyKeys, ABackendThatFailsOnTheFirstCall) {
  Sql sql;
  const auto db = TestDatabase(sql);
  // Changed in the backend's handler and read by the test, hence atomic.
  std::atomic<int> calls{0};
  Backend backend([&](const Seen&) {
    return ++calls == 1 ? Answer{500, {}, "down"} : Answer{200, {}, R"({"error_code":0})"};
  });
  const std::string url = "/e2e/idemfail" + std::to_string(UniqueId());
  AddRoute(sql, db, {UniqueId(), url, backend.Url(), kPrice});
  Gateway gw(db);
  const std::string appid = AddAccount(sql, "idem", "s", 1000);
  const Headers h = withKey(Signed(appid, "s"), "fails-first");
  const Reply first = Call(gw.Port(), "POST", url + "?appid=" + appid, h, "x");
  EXPECT_EQ(first.body, kBackendFailed);
  const Reply retry = Call(gw.Port(), "POST", url + "?appid=" + appid, h, "x");
  EXPECT_EQ(retry.body, kBackendFailed);
  EXPECT_TRUE(replayed(retry));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(logCount(sql, appid), "1");  // the failure row of the first call only
  // A new key is a new call.
  const Reply fresh = Call(gw.Port(), "POST", url + "?appid=" + appid, withKey(Signed(appid, "s"), "next"), "x");
  EXPECT_EQ(fresh.body, R"({"error_code":0})");
  // Only the call with the fresh key was charged; the failed one cost nothing.
  EXPECT_EQ(Balance(sql, appid), 1000 - kPrice);
}

TEST(IdempotencyKeys, AnExpiredKeyIsANewCall) {
  Sql sql;
  const auto db = TestDatabase(sql);
  Backend backend(echo);
  const std::string url = "/e2e/idemttl" + std::to_string(UniqueId());
  AddRoute(sql, db, {UniqueId(), url, backend.Url(), kPrice});
  Gateway::Options o;
  o.serverLines = "  idempotencyTTL: 4s\n";  // long enough for two calls on a loaded machine
  Gateway gw(db, o);
  const std::string appid = AddAccount(sql, "idem", "s", 1000);
  const Headers h = withKey(Signed(appid, "s"), "short-lived");
  const std::string target = url + "?appid=" + appid;
  EXPECT_FALSE(replayed(Call(gw.Port(), "POST", target, h, "x")));
  EXPECT_TRUE(replayed(Call(gw.Port(), "POST", target, h, "x")));
  // Just over the TTL of 4 seconds, counted from after the second call.
  std::this_thread::sleep_for(std::chrono::milliseconds(4300));
  // Expired: another body is no conflict, and the call is made and charged anew.
  const Reply again = Call(gw.Port(), "POST", target, h, "y");
  EXPECT_EQ(again.body, echoed("y"));
  EXPECT_FALSE(replayed(again));
  EXPECT_EQ(backend.Count(), 2u);
  // Two calls made and charged: 1000 - 2 * 10 = 980.
  EXPECT_EQ(Balance(sql, appid), 1000 - 2 * kPrice);
  // The expired rows of every caller are purged by one of the claims.
  sql.Exec("UPDATE thirdparty.idempotency SET expires_at=NOW(3) - INTERVAL 1 SECOND WHERE appid=" + sql.Quote(appid));
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));  // a process purges at most once per TTL
  (void)Call(gw.Port(), "POST", target, withKey(Signed(appid, "s"), "purger"), "z");
  bool purged = false;
  // The purge may finish later than the reply to the claim that set it off, so the row is polled
  // for, up to 100 times 50 ms.
  for (int i = 0; i < 100 && !purged; ++i) {
    purged = sql.Scalar("SELECT COUNT(*) FROM thirdparty.idempotency WHERE appid=" + sql.Quote(appid) +
                        " AND idem_key='short-lived'") == "0";
    if (!purged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(purged);
}

// Kills a gateway between charging and delivering the reply, then retries through a new process.
// That process has none of the first one's memory, so a replay shows that the reply was stored
// outside it before the kill.
TEST(IdempotencyKeys, AGatewayKilledAfterTheChargeLeavesTheReplyForTheRetry) {
  Sql sql;
  const auto db = TestDatabase(sql);
  // A reply too large to be read at once: the caller never reads it.
  const std::string payload(512 * 1024, 'p');
  Backend backend([&](const Seen&) { return Answer{200, {}, R"({"error_code":0,"p":")" + payload + "\"}"}; });
  const std::string url = "/e2e/idemkill" + std::to_string(UniqueId());
  AddRoute(sql, db, {UniqueId(), url, backend.Url(), kPrice});
  Gateway::Options o;
  o.serverLines = "  idempotencyLease: 1s\n";
  const std::string appid = AddAccount(sql, "idem", "s", 1000);
  const Headers h = withKey(Signed(appid, "s"), "killed");
  {
    Gateway doomed(db, o);
    // A raw connection, because Call() would wait for the reply; here the request is sent and
    // nothing is read.
    RawConnection conn(doomed.Port());
    std::string request = "POST " + url + "?appid=" + appid + " HTTP/1.1\r\nHost: gw\r\nContent-Length: 1\r\n";
    for (const auto& [name, value] : h) request += name + ": " + value + "\r\n";
    ASSERT_TRUE(conn.Send(request + "\r\nx"));
    // The log row is the visible sign that the charge was made. Waits up to five seconds for it,
    // since a kill before that point would test a different case.
    for (int i = 0; i < 500 && logCount(sql, appid) == "0"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Fatal, because without the row the kill below would not come after the charge.
    ASSERT_EQ(logCount(sql, appid), "1");
    doomed.Signal(SIGKILL);
    // Waits until the process is really gone, so that the retry cannot overlap with it.
    EXPECT_EQ(doomed.WaitForEnd(5), "signal 9");
  }
  Gateway survivor(db, o);
  const Reply retry = Call(survivor.Port(), "POST", url + "?appid=" + appid, h, "x");
  EXPECT_EQ(retry.body, R"({"error_code":0,"p":")" + payload + "\"}");
  EXPECT_TRUE(replayed(retry));
  // Backend count, balance and log row together show that the retry neither forwarded nor charged
  // again.
  EXPECT_EQ(backend.Count(), 1u);
  EXPECT_EQ(Balance(sql, appid), 1000 - kPrice);
  EXPECT_EQ(logCount(sql, appid), "1");
}

// The counterpart of the test above: the gateway dies while the backend still pauses, so there is
// no charge and no reply to replay. The key stays claimed until the lease of one second runs out,
// after which a retry may take it over.
TEST(IdempotencyKeys, AGatewayKilledBeforeTheChargeLetsTheRetryMakeTheCall) {
  Sql sql;
  const auto db = TestDatabase(sql);
  Backend backend(echo);
  const std::string url = "/e2e/idemkill" + std::to_string(UniqueId());
  AddRoute(sql, db, {UniqueId(), url, backend.Url(), kPrice});
  Gateway::Options o;
  o.serverLines = "  idempotencyLease: 1s\n";
  const std::string appid = AddAccount(sql, "idem", "s", 1000);
  const Headers h = withKey(Signed(appid, "s"), "killed-early");
  const std::string target = url + "?appid=" + appid;
  {
    Gateway doomed(db, o);
    RawConnection conn(doomed.Port());
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: gw\r\nContent-Length: 4\r\n";
    for (const auto& [name, value] : h) request += name + ": " + value + "\r\n";
    ASSERT_TRUE(conn.Send(request + "\r\nslow"));
    while (backend.Count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The backend has the request but is still in its pause of 1.5 seconds, so the gateway cannot
    // have received a reply to charge for.
    doomed.Signal(SIGKILL);
    EXPECT_EQ(doomed.WaitForEnd(5), "signal 9");
  }
  Gateway survivor(db, o);
  // While the dead holder's lease runs the key is in flight; then the call is made again, once.
  Reply retry;
  // Repeats the call until the answer is something other than in flight. A hundred rounds with 100
  // ms between them leave ample time for a lease of one second.
  for (int i = 0; i < 100; ++i) {
    retry = Call(survivor.Port(), "POST", target, h, "slow");
    if (retry.body != kInFlight) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(retry.body, echoed("slow"));
  EXPECT_FALSE(replayed(retry));
  // One call came from the killed gateway and one from the survivor, yet only the second was
  // charged.
  EXPECT_EQ(backend.Count(), 2u);
  EXPECT_EQ(Balance(sql, appid), 1000 - kPrice);
}

// Callers that each retry one key at random: dropping the connection before
// the reply, or waiting it out. Whatever the mix, each key is charged at most
// once and the balance accounts for exactly the keys that were.
TEST(IdempotencyKeys, ManyCallersRetryingAtRandomThroughTwoGateways) {
  constexpr int kCallers = 1000;
  constexpr int kThreads = 32;
  Sql sql;
  const auto db = TestDatabase(sql);
  Backend backend(echo);
  const std::string url = "/e2e/idemmany" + std::to_string(UniqueId());
  // 128 slots for 32 threads: dropped calls may still hold slots while their thread goes on, and a
  // busy reply would be counted as odd.
  AddRoute(sql, db, {UniqueId(), url, backend.Url(), kPrice, 4 * kThreads});
  Gateway first(db);
  Gateway second(db);
  // A thousand keys at 10 each cost at most 10000, so the account cannot run dry and cause
  // refusals.
  constexpr std::int64_t kStart = 100000;
  const std::string appid = AddAccount(sql, "idemmany", "s", kStart);
  const std::string target = url + "?appid=" + appid;

  std::atomic<int> next{0}, charged{0}, failed{0}, dropped{0};
  std::mutex mu;
  std::vector<std::string> odd;
  // Each thread draws call numbers from the shared counter until 1000 are given out. A number, and
  // with it a key, belongs to one thread, which repeats the call until it gets a final reply and
  // then counts the key exactly once.
  auto caller = [&](unsigned seed) {
    // One generator per thread, since std::mt19937 must not be shared without a lock.
    std::mt19937 rng(seed);
    for (int i = next++; i < kCallers; i = next++) {
      const std::string body = "call-" + std::to_string(i);
      const Headers h = withKey(Signed(appid, "s"), "many-" + std::to_string(i));
      for (int attempt = 0;; ++attempt) {
        // Chosen anew for each attempt, so a retry may reach the other process than the one that
        // holds the key.
        const int port = (rng() % 2 == 0 ? first : second).Port();
        // Only the first two attempts can be dropped, so each key ends with an attempt that waits
        // for its reply.
        if (attempt < 2 && rng() % 4 == 0) {  // sent, then dropped before the reply
          RawConnection conn(port);
          std::string request = "POST " + target + " HTTP/1.1\r\nHost: gw\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n";
          for (const auto& [name, value] : h) request += name + ": " + value + "\r\n";
          (void)conn.Send(request + "\r\n" + body);
          // A pause of 0 to 4 ms before the connection goes out of scope, so that the drop meets
          // the call at different stages.
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
          ++dropped;
          continue;
        }
        Reply r;
        try {
          r = Call(port, "POST", target, h, body);
        } catch (const std::exception& e) {
          // The exception's text matches none of the expected bodies and so ends up among the odd
          // replies, where the test reports it.
          r.body = e.what();
        }
        // An earlier dropped attempt may still be running under this key; its outcome is not known
        // yet, so nothing is counted.
        if (r.body == kInFlight) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        if (r.body == echoed(body)) {
          // Counts the key, not the attempt: the echo may be a fresh reply or the replay of an
          // earlier dropped call, and either way one charge stands behind it.
          ++charged;
        } else if (r.body == kBackendFailed) {
          ++failed;  // the caller left while it was being forwarded
        } else {
          // The threads share this vector, unlike the counters, which are atomic.
          std::lock_guard lock(mu);
          odd.push_back(r.body);
        }
        break;
      }
    }
  };
  std::vector<std::thread> threads;
  // The factor gives each thread its own fixed seed, such as 1, 7920 and 15839 for the first
  // three.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(caller, 7919u * t + 1);
  for (auto& t : threads) t.join();

  EXPECT_TRUE(odd.empty()) << odd.size() << " replies such as " << (odd.empty() ? "" : odd.front());
  // Each key ended as either charged or failed; one with an odd reply would be missing from this
  // sum.
  EXPECT_EQ(charged + failed, kCallers);
  // Guards against a run without any dropped connection, which would not exercise the retries.
  EXPECT_GT(dropped, 0);
  // For example, 990 charged and 10 failed keys must leave 100000 - 9900 = 90100.
  EXPECT_EQ(Balance(sql, appid), kStart - kPrice * charged);
  // One billing row per key charged, none twice.
  EXPECT_EQ(logCount(sql, appid, "error_code=0"), std::to_string(charged.load()));
  // Each key has its own body and so its own echo. As many distinct results as rows means that no
  // reply was billed twice, which the row count alone would not show.
  EXPECT_EQ(sql.Scalar("SELECT COUNT(DISTINCT result) FROM thirdparty.log WHERE error_code=0 AND appid=" +
                       sql.Quote(appid)),
            std::to_string(charged.load()));
  // Neither process may have ended under the load.
  for (Gateway* gw : {&first, &second}) EXPECT_EQ(gw->State(), "running");
}

}  // namespace
}  // namespace e2e
