// The two requests that the gateway's overview walks through, checked byte
// for byte: a signed POST to a priced route whose backend answers 200 with
// error_code 0, and the same request without its sign header.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Each test sends one POST through a freshly started gateway and follows it to the places where it
// leaves a trace: the reply, the backend's record of requests, the account balance and the log
// row. The fixture supplies a route priced at 10 and an account holding 1000, so a charged call
// must leave 990 and a refused one 1000.
constexpr const char* kBackendBody = R"({"error_code":0,"data":{"name":"张三","note":"<9> & \u003c"}})";

class WalkthroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase(sql_);
    url_ = "/e2e/walk" + std::to_string(UniqueId()) + "/score";
    // The route goes in before the gateway starts, which needs a usable route to come up; the
    // account is added while it is already running.
    AddRoute(sql_, db_, {UniqueId(), url_, backend_.Url(), 10});
    gw_ = std::make_unique<Gateway>(db_);
    appid_ = AddAccount(sql_, "walk", "walk-secret", 1000);
  }

  std::string secondsSince(const std::string& createTime) {
    // Yields "1" or "0", not a number of seconds: 5 seconds apart gives "1", 60 gives "0".
    // Comparing with the database's own NOW() keeps the test machine's clock out of it.
    return sql_.Scalar("SELECT ABS(TIMESTAMPDIFF(SECOND, " + sql_.Quote(createTime) + ", NOW())) < 60");
  }

  Sql sql_;
  std::string db_;
  Backend backend_{[](const Seen&) {
    return Answer{200,
                  {{"Content-Type", "application/json; charset=utf-8"},
                   {"Server", "backend/1.0"},
                   {"X-Backend", "yes"}},
                  kBackendBody};
  }};
  std::string url_;
  // Declared after the backend and so destroyed before it, which means the gateway stops while its
  // backend still exists.
  std::unique_ptr<Gateway> gw_;
  std::string appid_;
};

TEST_F(WalkthroughTest, SignedCallIsForwardedChargedAndLogged) {
  const std::string body = R"({"q":"x&y"})";
  const auto sign = Signed(appid_, "walk-secret");
  Reply r = Call(gw_->Port(), "POST", url_ + "?appid=" + appid_, sign, body);

  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, kBackendBody);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("X-Backend"), "yes");
  // The length counts bytes, not characters; each Chinese character takes three in UTF-8.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(std::string(kBackendBody).size()));
  EXPECT_TRUE(RE2::FullMatch(r.Header("Trace-ID"), "[0-9a-f]{32}")) << r.Header("Trace-ID");
  EXPECT_NE(r.Header("Server"), "backend/1.0");  // the gateway's own agent replaces it

  auto seen = backend_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, url_ + "?appid=" + appid_);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].Header("sign"), sign[1].second);
  EXPECT_EQ(seen[0].Header("X-Forwarded-For"), "127.0.0.1");

  EXPECT_EQ(Balance(sql_, appid_), 990);
  auto rows = LogRows(sql_, appid_);
  ASSERT_EQ(rows.size(), 1u);
  // The header column stays empty for a successful call, and surplus is the balance after the
  // charge.
  const std::map<std::string, std::string> want = {
      {"appid", appid_}, {"url", url_},         {"header", ""},        {"param", body},
      {"result", kBackendBody}, {"price", "10"}, {"surplus", "990"},  {"error_code", "0"},
      {"error_msg", ""}, {"ip", "127.0.0.1"},
  };
  // A SQL NULL is turned into the text "NULL", so it cannot pass for an expected empty string.
  for (const auto& [column, value] : want) EXPECT_EQ(rows[0].at(column).value_or("NULL"), value) << column;
  EXPECT_EQ(secondsSince(rows[0].at("create_time").value_or("")), "1");
}

TEST_F(WalkthroughTest, WithoutSignTheCallerGetsTheJsonErrorAndARow) {
  const std::string body = R"({"q":"x&y"})";
  Reply r = Call(gw_->Port(), "POST", url_ + "?appid=" + appid_, {{"timestamp", "1718000000"}}, body);

  // The refusal travels as HTTP 200, with the error only in the JSON body.
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, R"({"error_code":1005,"error_msg":"缺少参数：sign"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.HasHeader("Trace-ID"));
  EXPECT_FALSE(r.HasHeader("Server"));
  EXPECT_EQ(backend_.Count(), 0u);

  EXPECT_EQ(Balance(sql_, appid_), 1000);
  auto rows = LogRows(sql_, appid_);
  ASSERT_EQ(rows.size(), 1u);
  // The row shows the route's price although nothing was charged, and a surplus of 0 although the
  // account still holds 1000. The absent sign is recorded as an empty string.
  const std::map<std::string, std::string> want = {
      {"appid", appid_},
      {"url", url_},
      {"header", R"({"timestamp":1718000000,"sign":""})"},
      {"param", body},
      {"result", ""},
      {"price", "10"},
      {"surplus", "0"},
      {"error_code", "1005"},
      {"error_msg", "缺少参数：sign"},
      {"ip", "127.0.0.1"},
  };
  for (const auto& [column, value] : want) EXPECT_EQ(rows[0].at(column).value_or("NULL"), value) << column;
  EXPECT_EQ(secondsSince(rows[0].at("create_time").value_or("")), "1");
  // The process log carries the message template with its %s unfilled, followed by the argument,
  // unlike the finished text in the reply and the row.
  EXPECT_TRUE(gw_->WaitForOutput(appid_ + " " + url_ + " 1005 缺少参数：%s sign"));
}

}  // namespace
}  // namespace e2e
