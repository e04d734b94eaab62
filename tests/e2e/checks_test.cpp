// The signature and balance check and the error responder, seen from a
// caller: one gateway over a priced, a free and two open-shape routes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Runs a gateway as a real process and judges it from outside: by the reply, by how often the
// backend was reached, by account balances and by rows of the log table. The fixture builds the
// database handle, backend, routes and gateway once for the suite, and the tests share them. Each
// test that needs accounts adds its own, so balances and log rows do not mix between tests. Two
// tests walk tables of cases, one for the outcome of a call and one for the log row a refusal
// leaves. The last two cover a refusal without an appid and a query that cannot be decoded.
constexpr const char* kOkBody = R"({"error_code":0,"data":"ok"})";

// The message is pasted in unescaped, so it must hold no quote or backslash. errorBody(1002,
// "余额不足") gives {"error_code":1002,"error_msg":"余额不足"}, which the tests compare byte for byte.
std::string errorBody(int code, const std::string& msg) {
  return R"({"error_code":)" + std::to_string(code) + R"(,"error_msg":")" + msg + R"("})";
}

class ChecksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sql_ = new Sql;
    db_ = TestDatabase(*sql_);
    // The answer is the same for every request, so a reply equal to kOkBody came through the
    // backend and any other body from the gateway.
    backend_ = new Backend([](const Seen&) {
      return Answer{200, {{"Content-Type", "application/json"}}, kOkBody};
    });
    // The unique part keeps these URLs apart from those of other runs, so log rows selected by URL
    // belong to this one.
    base_ = "/e2e/checks" + std::to_string(UniqueId());
    auto route = [](const std::string& url, std::int64_t price) {
      AddRoute(*sql_, db_, {UniqueId(), url, backend_->Url() + "/base", price});
    };
    route(base_ + "/priced", 10);
    route(base_ + "/priced50", 50);
    route(base_ + "/free", 0);
    route(base_ + "/open/getWinnerList", 0);
    route(base_ + "/a/getAllbid/7", 0);
    // Differs from the route above only by the missing last segment. It carries a price, and the
    // first test expects a call to it without an appid to be refused.
    route(base_ + "/a/getAllbid", 10);
    // Started last, so every route is already in the table when the gateway comes up.
    gw_ = new Gateway(db_);
  }
  static void TearDownTestSuite() {
    // Reverse of the set-up order: the gateway stops before the backend it forwards to.
    delete gw_;
    delete backend_;
    delete sql_;
  }

  static Reply call(const std::string& method, const std::string& target, const Headers& headers = {},
                    const std::string& body = "") {
    return Call(gw_->Port(), method, target, headers, body);
  }

  // Rows of the log table with an empty appid for `url`.
  static std::string anonymousRows(const std::string& url) {
    // The count comes back as text, so callers compare two results for equality.
    return sql_->Scalar("SELECT COUNT(*) FROM thirdparty.log WHERE appid='' AND url=" +
                        sql_->Quote(url));
  }

  // Static because googletest makes a new fixture object for each test, while these must outlive
  // them all.
  static inline Sql* sql_ = nullptr;
  static inline std::string db_;
  static inline Backend* backend_ = nullptr;
  static inline Gateway* gw_ = nullptr;
  static inline std::string base_;
};

TEST_F(ChecksTest, SignatureAndBalance) {
  const auto rich = AddAccount(*sql_, "rich", "s3cret", 1000);
  const auto nullKey = AddAccount(*sql_, "nullkey", std::nullopt, 1000);
  const auto negative = AddAccount(*sql_, "neg", "k", -5);
  const auto ten = AddAccount(*sql_, "ten", "k", 10);
  const auto nine = AddAccount(*sql_, "nine", "k", 9);
  const std::string priced = base_ + "/priced";
  // Signed returns the timestamp at index 0 and the sign at index 1; the cases below pick them
  // apart by position.
  const auto good = Signed(rich, "s3cret");
  std::string lower = good[1].second;
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    // The HTTP status is separate from error_code in the body: a refused GET or POST still answers
    // 200.
    int status;
    std::string body;
    bool forwarded;
  };
  // The cases also pin the order of the checks. A wrong sign on an unknown route gives 1001, and
  // only a good sign gets 1004, so the signature comes before the route. PUT and DELETE end in 404
  // whatever the checks say: with a good sign the body is just "Not Found", while a failed check
  // puts its error body in front of that text.
  const Case cases[] = {
      {"winner shape skips every check", "GET", base_ + "/open/getWinnerList", {}, 200, kOkBody, true},
      {"bid-list shape skips every check", "GET", base_ + "/a/getAllbid/7", {}, 200, kOkBody, true},
      {"getAllbid without a slash after it is checked", "GET", base_ + "/a/getAllbid", {}, 200,
       errorBody(1005, "缺少参数：appid"), false},
      {"neither appid nor sign", "POST", priced, {}, 200, errorBody(1005, "缺少参数：appid"), false},
      {"empty appid", "POST", priced + "?appid=", good, 200, errorBody(1005, "缺少参数：appid"), false},
      {"no timestamp", "POST", priced + "?appid=" + rich, {{"sign", good[1].second}}, 200,
       errorBody(1005, "缺少参数：timestamp"), false},
      {"no sign", "POST", priced + "?appid=" + rich, {{"timestamp", "1718000000"}}, 200,
       errorBody(1005, "缺少参数：sign"), false},
      {"empty sign", "POST", priced + "?appid=" + rich, {{"timestamp", "1"}, {"sign", ""}}, 200,
       errorBody(1005, "缺少参数：sign"), false},
      {"unknown appid", "POST", priced + "?appid=nobody-here", Signed("nobody-here", ""), 200,
       errorBody(1006, "无效参数：appid"), false},
      {"SQL metacharacters in appid", "POST", priced + "?appid=x%27%20OR%20%271%27%3D%271",
       Signed("x' OR '1'='1", ""), 200, errorBody(1006, "无效参数：appid"), false},
      {"lowercase sign", "POST", priced + "?appid=" + rich, {{"timestamp", "1718000000"}, {"sign", lower}},
       200, errorBody(1001, "无效的签名"), false},
      {"forged sign", "POST", priced + "?appid=" + rich, Signed(rich, "guess"), 200,
       errorBody(1001, "无效的签名"), false},
      {"oversized sign", "POST", priced + "?appid=" + rich,
       {{"timestamp", "1718000000"}, {"sign", good[1].second + std::string(4000, 'A')}}, 200,
       errorBody(1001, "无效的签名"), false},
      {"header names in any case", "POST", priced + "?appid=" + rich,
       {{"TIMESTAMP", good[0].second}, {"Sign", good[1].second}}, 200, kOkBody, true},
      {"the first appid of the query is checked", "POST", priced + "?appid=" + rich + "&appid=other",
       good, 200, kOkBody, true},
      {"a NULL key signs appid and timestamp alone", "POST", priced + "?appid=" + nullKey,
       Signed(nullKey, ""), 200, kOkBody, true},
      {"free route, negative balance", "POST", base_ + "/free?appid=" + negative, Signed(negative, "k"),
       200, kOkBody, true},
      {"price 10, balance 10", "POST", priced + "?appid=" + ten, Signed(ten, "k"), 200, kOkBody, true},
      {"price 10, balance 9", "POST", priced + "?appid=" + nine, Signed(nine, "k"), 200,
       errorBody(1002, "余额不足"), false},
      {"no route, good sign", "POST", base_ + "/nowhere?appid=" + rich, good, 200,
       errorBody(1004, "请求地址不存在"), false},
      {"no route, bad sign", "POST", base_ + "/nowhere?appid=" + rich, Signed(rich, "bad"), 200,
       errorBody(1001, "无效的签名"), false},
      {"PUT with a good sign", "PUT", priced + "?appid=" + rich, good, 404, "Not Found", false},
      {"DELETE without appid", "DELETE", priced, {}, 404,
       errorBody(1005, "缺少参数：appid") + "Not Found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend is shared by the suite, so only the difference around one call counts. It must
    // be exactly 0 or 1, which also catches a request forwarded twice.
    auto before = backend_->Count();
    Reply r = call(c.method, c.target, c.headers, "k=v");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(backend_->Count() - before, c.forwarded ? 1u : 0u);
  }
  // A balance equal to the price is enough: 10 - 10 leaves 0. A balance of 9 is refused and stays
  // 9, and the free route leaves -5 untouched.
  EXPECT_EQ(Balance(*sql_, ten), 0);
  EXPECT_EQ(Balance(*sql_, nine), 9);
  EXPECT_EQ(Balance(*sql_, negative), -5);
}

TEST_F(ChecksTest, ErrorRowsOnPricedRoutes) {
  const auto acct = AddAccount(*sql_, "rows", "k", 1000);
  // 35 lies below the price of 50, so a correctly signed call to /priced50 fails on balance alone.
  const auto poor = AddAccount(*sql_, "poor", "k", 35);
  // No account has this id, yet a row under it is expected; the unique suffix keeps its rows apart
  // from other runs.
  const auto ghost = "ghost-" + std::to_string(UniqueId());
  const std::string priced = base_ + "/priced";
  // Holds '&', '<' and non-ASCII text, so any escaping on the way into the param column would
  // show.
  const std::string body = "a=1&b=<tag>&c=中文";
  const auto bad = Signed(acct, "bad");
  // Above 64 KiB: a caller whose signature was not verified leaves only its
  // head in the row, marked as cut; a verified one leaves all of it.
  const std::string large(100 * 1024, 'L');
  const std::string marker = "...[cut from 102400 bytes]";
  // The marker counts towards the limit: 65536 - 26 = 65510 bytes of 'L' plus the 26 of the marker
  // make exactly 64 KiB.
  const std::string largeHead = std::string(64 * 1024 - marker.size(), 'L') + marker;

  // The row map names just the columns a case cares about; the loop checks url and create_time for
  // every expected row.
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::string appid;  // whose row is expected
    std::string url;
    int status;
    std::string reply;
    // expected row (columns), or empty for none
    std::map<std::string, std::string> row;
  };
  // The row can say more than the reply: for a balance of 35 the caller reads "余额不足" and the row
  // "余额不足，35". In the header column a timestamp of plain digits is a bare number, while a
  // malformed one becomes an escaped string.
  const Case cases[] = {
      {"wrong sign", "POST", priced + "?appid=" + acct, bad, body, acct, priced, 200,
       errorBody(1001, "无效的签名"),
       {{"error_code", "1001"}, {"error_msg", "无效的签名"}, {"surplus", "0"}, {"price", "10"},
        {"param", body}, {"header", R"({"timestamp":1718000000,"sign":")" + bad[1].second + R"("})"},
        {"ip", "127.0.0.1"}, {"result", ""}, {"url", priced}}},
      {"balance 35, price 50", "POST", base_ + "/priced50?appid=" + poor, Signed(poor, "k"), body,
       poor, base_ + "/priced50", 200, errorBody(1002, "余额不足"),
       {{"error_code", "1002"}, {"error_msg", "余额不足，35"}, {"surplus", "35"}, {"price", "50"},
        {"param", body}}},
      {"wrong sign, large body", "POST", priced + "?appid=" + acct, bad, large, acct, priced, 200,
       errorBody(1001, "无效的签名"), {{"error_code", "1001"}, {"param", largeHead}}},
      {"no sign, large body", "POST", priced + "?appid=" + acct, {}, large, acct, priced, 200,
       errorBody(1005, "缺少参数：timestamp"), {{"error_code", "1005"}, {"param", largeHead}}},
      {"verified but short of balance, large body", "POST", base_ + "/priced50?appid=" + poor,
       Signed(poor, "k"), large, poor, base_ + "/priced50", 200, errorBody(1002, "余额不足"),
       {{"error_code", "1002"}, {"param", large}}},
      {"unknown appid", "POST", priced + "?appid=" + ghost, Signed(ghost, ""), body, ghost, priced, 200,
       errorBody(1006, "无效参数：appid"),
       {{"error_code", "1006"}, {"error_msg", "无效参数：appid"}, {"surplus", "0"}}},
      {"malformed headers keep the header column JSON", "POST", priced + "?appid=" + acct,
       {{"timestamp", "17\",\"x\":\"1"}, {"sign", "a\"b\\"}}, "", acct, priced, 200,
       errorBody(1001, "无效的签名"),
       {{"header", R"({"timestamp":"17\",\"x\":\"1","sign":"a\"b\\"})"}, {"param", ""}}},
      {"GET body names the appid for the row", "GET", priced, bad, R"({"appid":")" + acct + R"("})",
       acct, priced, 200, errorBody(1005, "缺少参数：appid"),
       {{"error_code", "1005"}, {"error_msg", "缺少参数：appid"}, {"param", R"({"appid":")" + acct + R"("})"}}},
      {"PUT with a wrong sign", "PUT", priced + "?appid=" + acct, bad, body, acct, priced, 404,
       errorBody(1001, "无效的签名") + "Not Found", {{"error_code", "1001"}}},
      {"free route: no row", "POST", base_ + "/free?appid=" + acct, bad, body, acct, base_ + "/free",
       200, errorBody(1001, "无效的签名"), {}},
      {"no route: no row", "POST", base_ + "/nowhere?appid=" + acct, bad, body, acct,
       base_ + "/nowhere", 200, errorBody(1001, "无效的签名"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share one account, so each looks at the growth in rows, not at the total.
    auto before = LogRows(*sql_, c.appid).size();
    Reply r = call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.HasHeader("Trace-ID"));
    auto rows = LogRows(*sql_, c.appid);
    // An empty map demands that nothing was written, and there is then no row to inspect.
    if (c.row.empty()) {
      EXPECT_EQ(rows.size(), before);
      continue;
    }
    // Fatal on a mismatch, because back() on an empty result would be undefined.
    ASSERT_EQ(rows.size(), before + 1);
    const auto& row = rows.back();
    // Reading NULL as the text "NULL" keeps it apart from an empty string, so a column expected to
    // be "" fails when it is NULL.
    for (const auto& [column, want] : c.row) EXPECT_EQ(row.at(column).value_or("NULL"), want) << column;
    EXPECT_EQ(row.at("url").value_or(""), c.url);
    // 19 is the length of "YYYY-MM-DD hh:mm:ss".
    EXPECT_EQ(row.at("create_time").value_or("").size(), 19u);
  }
  // None of the refusals, verified or not, may have charged this account.
  EXPECT_EQ(Balance(*sql_, acct), 1000);
}

TEST_F(ChecksTest, PricedFailureWithoutAppidWritesNoRow) {
  const std::string priced = base_ + "/priced";
  auto before = anonymousRows(priced);
  Reply r = call("POST", priced, {}, "x=1");
  EXPECT_EQ(r.body, errorBody(1005, "缺少参数：appid"));
  EXPECT_EQ(anonymousRows(priced), before);
  // The gateway's output takes the place of the row. The message template appears with its %s
  // unfilled and the argument after it.
  EXPECT_TRUE(gw_->WaitForOutput(" " + priced + " 1005 缺少参数：%s appid"));
}

TEST_F(ChecksTest, UndecodableQueryEndsAsInternalFailure) {
  const auto acct = AddAccount(*sql_, "esc", "k", 1000);
  // "%zz" is not a valid percent escape. The sign is wrong too, yet the decoding failure decides
  // the reply: neither a 1001 body nor a log row may appear.
  Reply r = call("POST", base_ + "/priced?appid=" + acct + "&x=%zz", Signed(acct, "bad"), "b");
  EXPECT_EQ(r.status, 500);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.body.rfind("exception recovered: ", 0), 0u) << r.body;
  EXPECT_EQ(r.body.find("error_code"), std::string::npos);
  EXPECT_TRUE(LogRows(*sql_, acct).empty());
}

}  // namespace
}  // namespace e2e
