// The signed balance query (server.balancePath): a signed GET answers the
// account's balance as billing and top-ups left it, without forwarding,
// charging or a slot, and only to a caller signed for that appid.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

// The backend's whole reply, so a call whose body equals it went through the gateway to the
// backend and back.
constexpr const char* kOk = R"({"error_code":0})";
constexpr const char* kBadSign = R"({"error_code":1001,"error_msg":"无效的签名"})";

std::string now() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A v2 GET of `path` with the query "appid=<queryAppid>", signed by `signer`
// with `secret`.
Headers v2Get(const std::string& path, const std::string& queryAppid, const std::string& signer,
              const std::string& secret, const std::string& nonce) {
  // Read the clock once: the same timestamp goes into the header and the signed text, and two
  // readings could differ across a second boundary.
  const std::string ts = now();
  // The signed text is method, path, query, timestamp, nonce and body hash, joined by newlines
  // with none at the end. A GET has no body, so the hash is that of the empty string.
  return {AuthorizationV2(signer, secret, ts, nonce,
                          "GET\n" + path + "\nappid=" + queryAppid + "\n" + ts + "\n" + nonce + "\n" + Sha256Hex(""))};
}

class BalanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase(sql_);
    route_ = "/e2e/balance/" + std::to_string(UniqueId());
    // The 10 is what one call on this route costs; the expected balance below depends on it.
    // backend_ is built with the fixture, before SetUp runs, so its URL is already available here.
    AddRoute(sql_, db_, {UniqueId(), route_, backend_.Url(), 10});
    appid_ = AddAccount(sql_, "bal", "bal-secret", 1000);
  }
  static Gateway::Options withBalancePath() {
    Gateway::Options options;
    options.serverLines = "  balancePath: /balance\n";
    return options;
  }

  Sql sql_;
  std::string db_;
  Backend backend_{[](const Seen&) { return Answer{200, {}, kOk}; }};
  std::string route_;
  std::string appid_;
};

TEST_F(BalanceTest, AnswersTheBalanceAfterChargesAndATopUp) {
  Gateway gw(db_, withBalancePath());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Call(gw.Port(), "GET", route_ + "?appid=" + appid_, Signed(appid_, "bal-secret", now())).body, kOk);
  }
  // The top-up runs as a separate process while the gateway is up, so the balance query must show
  // a change the gateway did not make itself.
  const Finished topup = RunBinary(gw.Dir(), {"topup", appid_, "500", "--ref", "bal-" + appid_}, 0, {},
                                   RequireEnv("GATEWAY_ADMIN"));
  ASSERT_EQ(topup.status, 0) << topup.out << topup.err;
  // Both counts are taken after the two charged calls, so any later difference can come only from
  // the balance queries.
  const std::size_t forwarded = backend_.Count();
  const std::size_t rows = LogRows(sql_, appid_).size();

  // 1000 at the start, minus 2 calls at 10, plus 500 topped up, gives 1480. The body is compared
  // as text, so key order and spacing matter too.
  const std::string want = R"({"amount":1480,"appid":")" + appid_ + "\"}";
  const Reply v1 = Call(gw.Port(), "GET", "/balance?appid=" + appid_, Signed(appid_, "bal-secret", now()));
  EXPECT_EQ(v1.status, 200);
  EXPECT_EQ(v1.body, want);
  EXPECT_EQ(v1.Header("Content-Type"), "application/json");
  EXPECT_EQ(v1.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Call(gw.Port(), "GET", "/balance?appid=" + appid_, v2Get("/balance", appid_, appid_, "bal-secret", "b-1"))
                .body,
            want);

  // Not forwarded, not charged, no row.
  EXPECT_EQ(backend_.Count(), forwarded);
  EXPECT_EQ(Balance(sql_, appid_), 1480);
  EXPECT_EQ(LogRows(sql_, appid_).size(), rows);
}

TEST_F(BalanceTest, RefusesWhatIsNotSignedForTheAppidAsked) {
  Gateway gw(db_, withBalancePath());
  const std::string other = AddAccount(sql_, "balother", "other-secret", 50);
  const std::string q = "/balance?appid=" + appid_;
  // Each case sends the same URL, asking for appid_, and varies only the headers. In "v2 signed
  // for another query" the signer and secret are right, but the signed query names the other
  // account.
  const struct {
    const char* name;
    Headers headers;
    std::string body;
  } cases[] = {
      {"wrong v1 sign", Signed(appid_, "not-the-secret", now()), kBadSign},
      {"another account's v1 sign", Signed(other, "other-secret", now()), kBadSign},
      {"another account's v2 signature", v2Get("/balance", appid_, other, "other-secret", "o-1"), kBadSign},
      {"v2 signed for another query", v2Get("/balance", other, appid_, "bal-secret", "o-2"), kBadSign},
      {"unsigned", {}, R"({"error_code":1005,"error_msg":"缺少参数：timestamp"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(gw.Port(), "GET", q, c.headers).body, c.body) << c.name;
  EXPECT_EQ(Call(gw.Port(), "GET", "/balance", Signed(appid_, "bal-secret", now())).body,
            R"({"error_code":1005,"error_msg":"缺少参数：appid"})");
  // The prefix makes an appid that this test never adds, and the answer is 1006 rather than the
  // bad-signature 1001.
  EXPECT_EQ(Call(gw.Port(), "GET", "/balance?appid=nobody-" + appid_, Signed("nobody-" + appid_, "x", now())).body,
            R"({"error_code":1006,"error_msg":"无效参数：appid"})");
  // A POST to the path is no balance query: it goes to the route lookup.
  EXPECT_EQ(Call(gw.Port(), "POST", q, Signed(appid_, "bal-secret", now())).body,
            R"({"error_code":1004,"error_msg":"请求地址不存在"})");
  // The fixture is new for each test, so zero covers every request above, the POST included.
  EXPECT_EQ(backend_.Count(), 0u);
}

TEST_F(BalanceTest, OffByDefault) {
  Gateway gw(db_);
  // The request is correctly signed, so the refusal comes from the path not being configured: it
  // gets the same 1004 as an unknown route.
  EXPECT_EQ(Call(gw.Port(), "GET", "/balance?appid=" + appid_, Signed(appid_, "bal-secret", now())).body,
            R"({"error_code":1004,"error_msg":"请求地址不存在"})");
}

}  // namespace
}  // namespace e2e
