// Billing on the backend's reply, seen from a caller: each case has its own
// route whose backend answers in one particular way.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

std::string errorBody(int code, const std::string& msg) {
  return R"({"error_code":)" + std::to_string(code) + R"(,"error_msg":")" + msg + R"("})";
}

// The backend's answers by request path; filled before the gateway starts.
std::map<std::string, std::function<Answer(const Seen&)>>& answers() {
  static std::map<std::string, std::function<Answer(const Seen&)>> m;
  return m;
}

Answer json(int status, std::string body) {
  return Answer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

class BillingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sql_ = new Sql;
    db_ = TestDatabase(*sql_);
    backend_ = new Backend([](const Seen& s) {
      auto path = s.target.substr(0, s.target.find('?'));
      auto it = answers().find(path);
      return it == answers().end() ? json(404, "{}") : it->second(s);
    });
    base_ = "/e2e/billing" + std::to_string(UniqueId());
    // a route per backend behaviour: /<name> priced 10, /<name>/free price 0
    auto answer = [](const std::string& name, std::function<Answer(const Seen&)> f) {
      for (const auto& [suffix, price] : {std::pair{"", 10}, std::pair{"/free", 0}}) {
        std::string url = base_ + "/" + name + suffix;
        answers()[url] = f;
        AddRoute(*sql_, db_, {UniqueId(), url, backend_->Url(), price});
      }
    };
    auto fixed = [&](const std::string& name, Answer a) {
      answer(name, [a](const Seen&) { return a; });
    };
    fixed("ok", json(200, R"({"error_code":0,"data":{"n":1}})"));
    fixed("status500", json(500, R"({"error_code":0})"));
    fixed("status201", json(201, R"({"error_code":0})"));
    fixed("code3", json(200, R"({"error_code":3})"));
    fixed("nocode", json(200, R"({"data":1})"));
    fixed("array", json(200, R"([{"error_code":0}])"));
    fixed("empty", json(200, ""));
    fixed("null", json(200, R"({"error_code":null})"));
    fixed("false", json(200, R"({"error_code":false})"));
    fixed("str0", json(200, R"({"error_code":"0"})"));
    fixed("frac", json(200, R"({"error_code":0.4})"));
    fixed("str1", json(200, R"({"error_code":"1"})"));
    fixed("two", json(200, R"({"error_code":2})"));
    fixed("garbage", json(200, "{\"error_code\":0}\ngarbage<>"));
    Answer chunked = json(200, R"({"error_code":0,"chunked":true})");
    chunked.chunked = true;
    fixed("chunked", chunked);
    Answer cut = json(200, R"({"error_code":0,"padding":"0123456789012345678901234567890123456789"})");
    cut.dropMidBody = true;
    fixed("cut", cut);
    // before answering, another call brings the caller's balance down to 9
    answer("drained", [](const Seen& s) {
      Sql own;
      own.Exec("UPDATE thirdparty.user SET amount=9 WHERE appid=" + own.Quote(appidOf(s)));
      return json(200, R"({"error_code":0})");
    });
    // before answering, the caller's account disappears
    answer("deleted", [](const Seen& s) {
      Sql own;
      own.Exec("DELETE FROM thirdparty.user WHERE appid=" + own.Quote(appidOf(s)));
      return json(200, R"({"error_code":0})");
    });
    // Open path shapes (which skip the caller check) on priced and free,
    // exact and pattern routes; their requests go to the "ok" answer.
    const std::string okServer = backend_->Url() + base_ + "/ok";
    AddRoute(*sql_, db_, {UniqueId(), base_ + "/open/getWinner", okServer, 10});
    AddRoute(*sql_, db_, {UniqueId(), base_ + "/openfree/getWinner", okServer, 0});
    AddRoute(*sql_, db_, {UniqueId(), base_ + "/openpat/getAllbid/[a-z]+$", okServer, 10});
    AddRoute(*sql_, db_, {UniqueId(), base_ + "/openpatfree/getWinner.*", okServer, 0});
    // an ordinary priced pattern route
    AddRoute(*sql_, db_, {UniqueId(), base_ + "/okpat/[0-9]+$", backend_->Url(), 10});
    answers()[base_ + "/okpat/7"] = answers().at(base_ + "/ok");
    // gzip when the request accepts it, plain otherwise
    auto zipped = [](std::string gz, std::string plain) {
      return [gz, plain](const Seen& s) {
        if (s.Header("Accept-Encoding").find("gzip") == std::string::npos) return json(200, plain);
        Answer a = json(200, gz);
        a.headers.emplace_back("Content-Encoding", "gzip");
        return a;
      };
    };
    const std::string zippedJson = R"({"error_code":0,"data":"zipped"})";
    answer("gzip", zipped(Gzip(zippedJson), zippedJson));
    // 1 GiB of blanks inside a JSON string: one member per MiB, about 1 MiB in all
    std::string bomb = Gzip(R"({"error_code":0,"pad":")");
    const std::string blankMiB = Gzip(std::string(1 << 20, ' '));
    for (int i = 0; i < 1024; ++i) bomb += blankMiB;
    answer("bomb", zipped(bomb, ""));
    std::string corrupt = Gzip(zippedJson + std::string(300, ' '));
    corrupt[corrupt.size() / 2] ^= 0x5a;
    answer("corruptgzip", zipped(corrupt, zippedJson));
    Gateway::Options options;
    options.serverLines = "  balanceHeader: X-Balance-Remaining\n";
    gw_ = new Gateway(db_, options);
  }
  static void TearDownTestSuite() {
    delete gw_;
    delete backend_;
    delete sql_;
  }

  static std::string appidOf(const Seen& s) {
    auto at = s.target.find("appid=");
    return s.target.substr(at + 6, s.target.find('&', at) - at - 6);
  }

  static inline Sql* sql_ = nullptr;
  static inline std::string db_;
  static inline Backend* backend_ = nullptr;
  static inline Gateway* gw_ = nullptr;
  static inline std::string base_;
};

TEST_F(BillingTest, OutcomesByReply) {
  struct Case {
    std::string route;  // name, "/free" suffix for the free twin
    bool charged;
    std::string reply;  // expected caller body; "" = the backend's body
    std::int64_t balanceAfter;
    std::string log;  // a text the gateway must have logged, or ""
  };
  const Case cases[] = {
      {"ok", true, "", 990, ""},
      {"ok/free", false, "", 1000, ""},
      {"status500/free", false, errorBody(1007, "远端服务异常"), 1000, ""},
      {"status500", false, errorBody(1007, "远端服务异常"), 1000, ""},
      {"status201", false, errorBody(1007, "远端服务异常"), 1000, ""},
      {"code3", false, errorBody(1007, "远端服务异常"), 1000, ""},
      {"code3/free", false, "", 1000, ""},
      {"nocode", false, errorBody(1007, "远端服务异常"), 1000, "ChangeError：缺少error_code"},
      {"array", false, errorBody(1007, "远端服务异常"), 1000, "ChangeError：缺少error_code"},
      {"empty", false, errorBody(1007, "远端服务异常"), 1000, "ChangeError"},
      {"null", true, "", 990, ""},
      {"false", true, "", 990, ""},
      {"str0", true, "", 990, ""},
      {"frac", true, "", 990, ""},
      {"str1", false, errorBody(1007, "远端服务异常"), 1000, ""},
      {"two", false, errorBody(1007, "远端服务异常"), 1000, ""},
      {"garbage", true, "", 990, ""},
      {"chunked", true, "", 990, ""},
      // a reply whose body breaks off is never charged
      {"cut", false, errorBody(1007, "远端服务异常"), 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto appid = AddAccount(*sql_, "bill", "k", 1000);
    const std::string url = base_ + "/" + c.route;
    const std::string body = "q=" + c.route;
    Reply r = Call(gw_->Port(), "POST", url + "?appid=" + appid, Signed(appid, "k"), body);
    const Answer backendAnswer = answers().at(url)(Seen{});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply.empty() ? backendAnswer.body : c.reply);
    EXPECT_EQ(Balance(*sql_, appid), c.balanceAfter);
    // only a charged reply tells the balance after its charge
    EXPECT_EQ(r.HasHeader("X-Balance-Remaining"), c.charged);
    if (c.charged) {
      EXPECT_EQ(r.Header("X-Balance-Remaining"), std::to_string(c.balanceAfter));
    }
    auto rows = LogRows(*sql_, appid);
    const bool priced = c.route.find("/free") == std::string::npos;
    if (c.charged) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].at("result").value_or(""), backendAnswer.body);
      EXPECT_EQ(rows[0].at("param").value_or(""), body);
      EXPECT_EQ(rows[0].at("surplus").value_or(""), std::to_string(c.balanceAfter));
      EXPECT_EQ(rows[0].at("price").value_or(""), "10");
      EXPECT_EQ(rows[0].at("url").value_or(""), url);
      EXPECT_EQ(rows[0].at("ip").value_or(""), "127.0.0.1");
      EXPECT_EQ(rows[0].at("error_code").value_or(""), "0");
    } else if (priced) {
      // the failure row of the error responder; the body went to the backend
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].at("error_code").value_or(""), "1007");
      EXPECT_EQ(rows[0].at("error_msg").value_or(""), "远端服务异常");
      EXPECT_EQ(rows[0].at("result").value_or(""), "");
      EXPECT_EQ(rows[0].at("param").value_or(""), "");
    } else {
      EXPECT_TRUE(rows.empty());
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(gw_->WaitForOutput(c.log));
    }
  }
}

// Only a caller whose signature was verified is charged. An open path shape
// skips the check, so its request passes as on a free route whoever it names,
// with or without a signature.
TEST_F(BillingTest, OnlyAVerifiedCallerIsCharged) {
  const std::string okBody = answers().at(base_ + "/ok")(Seen{}).body;
  struct Case {
    std::string path;
    bool sign;
    std::int64_t balanceAfter;
    std::string reply;  // "" = the backend's body
    std::size_t rows;   // thirdparty.log rows of the named account
  };
  const Case cases[] = {
      {"/open/getWinner", false, 1000, "", 0},
      {"/open/getWinner", true, 1000, "", 0},
      {"/openpat/getAllbid/north", false, 1000, "", 0},
      {"/openpat/getAllbid/north", true, 1000, "", 0},
      {"/openfree/getWinner", false, 1000, "", 0},
      {"/openpatfree/getWinnerList", true, 1000, "", 0},
      // ordinary paths: checked, and charged when signed
      {"/ok", true, 990, "", 1},
      {"/okpat/7", true, 990, "", 1},
      {"/okpat/7", false, 1000, R"({"error_code":1005,"error_msg":"缺少参数：sign"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.sign ? " signed" : " unsigned"));
    const auto victim = AddAccount(*sql_, "victim", "k", 1000);
    const Headers headers = c.sign ? Signed(victim, "k") : Headers{{"timestamp", "1718000000"}};
    Reply r = Call(gw_->Port(), "GET", base_ + c.path + "?appid=" + victim, headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply.empty() ? okBody : c.reply);
    EXPECT_EQ(Balance(*sql_, victim), c.balanceAfter);
    auto rows = LogRows(*sql_, victim);
    ASSERT_EQ(rows.size(), c.rows);
    if (c.balanceAfter != 1000) {
      EXPECT_EQ(rows[0].at("surplus").value_or(""), "990");
    }
  }
}

// A caller that accepts gzip gets the backend's compressed bytes as sent and
// is charged once: billing judges the decoded text, up to 64 MiB of it.
TEST_F(BillingTest, GzipRepliesAreJudgedDecoded) {
  struct Case {
    std::string route;
    bool acceptGzip;
    bool charged;
  };
  const Case cases[] = {
      {"gzip", true, true},          // passed on compressed
      {"gzip", false, true},         // decoded by the gateway, which asked for gzip itself
      {"bomb", true, false},         // decoding for the judgement stops at 64 MiB
      {"bomb", false, false},        // reading the decoded body stops at 64 MiB
      {"corruptgzip", true, false},
  };
  const long peakBefore = gw_->PeakKiB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + (c.acceptGzip ? " accepting gzip" : ""));
    const auto appid = AddAccount(*sql_, "gzip", "k", 1000);
    Headers headers = Signed(appid, "k");
    if (c.acceptGzip) headers.emplace_back("Accept-Encoding", "gzip");
    Reply r = Call(gw_->Port(), "GET", base_ + "/" + c.route + "?appid=" + appid, headers);
    Seen seen;
    if (c.acceptGzip) seen.headers.emplace_back("Accept-Encoding", "gzip");
    const Answer sent = answers().at(base_ + "/" + c.route)(seen);
    EXPECT_EQ(r.status, 200);
    auto rows = LogRows(*sql_, appid);
    ASSERT_EQ(rows.size(), 1u);
    if (c.charged) {
      EXPECT_EQ(r.body, sent.body);  // byte for byte, compressed or not
      EXPECT_EQ(r.Header("Content-Encoding"), c.acceptGzip ? "gzip" : "");
      EXPECT_EQ(Balance(*sql_, appid), 990);
      EXPECT_EQ(rows[0].at("result").value_or(""), sent.body);
    } else {
      EXPECT_EQ(r.body, errorBody(1007, "远端服务异常"));
      EXPECT_EQ(Balance(*sql_, appid), 1000);
      EXPECT_EQ(rows[0].at("error_code").value_or(""), "1007");
    }
  }
  EXPECT_TRUE(gw_->WaitForOutput("ChangeErrorgzip: decodes to more than 67108864 bytes"));
  EXPECT_TRUE(gw_->WaitForOutput("ChangeErrorgzip: invalid"));
  // Two bombs of 1 GiB each: what the gateway held stays near the 64 MiB bound.
  EXPECT_LT(gw_->PeakKiB() - peakBefore, 400 * 1024);
}

// `victim`, `Victim` and `victim ` are three accounts: a charge to one never
// reaches another.
TEST_F(BillingTest, AppidsDifferingInCaseOrBlanksAreSeparateAccounts) {
  const std::string lower = "case-" + std::to_string(UniqueId());
  std::string upper = lower;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string padded = lower + " ";
  for (const auto& appid : {lower, upper, padded}) {
    sql_->Exec("INSERT INTO thirdparty.user (appid, secretkey, amount) VALUES (" + sql_->Quote(appid) +
               ",'k',1000)");
  }
  const std::string url = base_ + "/ok?appid=";
  ASSERT_EQ(Call(gw_->Port(), "GET", url + lower, Signed(lower, "k")).body, answers().at(base_ + "/ok")(Seen{}).body);
  EXPECT_EQ(Balance(*sql_, lower), 990);
  EXPECT_EQ(Balance(*sql_, upper), 1000);
  EXPECT_EQ(Balance(*sql_, padded), 1000);
  Call(gw_->Port(), "GET", url + upper, Signed(upper, "k"));
  Call(gw_->Port(), "GET", url + upper, Signed(upper, "k"));
  Call(gw_->Port(), "GET", url + lower + "%20", Signed(padded, "k"));
  EXPECT_EQ(Balance(*sql_, lower), 990);
  EXPECT_EQ(Balance(*sql_, upper), 980);
  EXPECT_EQ(Balance(*sql_, padded), 990);
  EXPECT_EQ(LogRows(*sql_, upper).size(), 2u);
  // and the table refuses a second row for an appid
  EXPECT_THROW(sql_->Exec("INSERT INTO thirdparty.user (appid, amount) VALUES (" + sql_->Quote(upper) + ",5)"),
               std::runtime_error);
}

TEST_F(BillingTest, BalanceDrainedBeforeTheReplyIsRolledBack) {
  const auto appid = AddAccount(*sql_, "drained", "k", 10);
  Reply r = Call(gw_->Port(), "POST", base_ + "/drained?appid=" + appid, Signed(appid, "k"), "p=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, errorBody(1002, "余额不足"));
  EXPECT_EQ(Balance(*sql_, appid), 9);
  auto rows = LogRows(*sql_, appid);
  ASSERT_EQ(rows.size(), 1u);  // the failure row only, no billing row
  EXPECT_EQ(rows[0].at("error_code").value_or(""), "1002");
  EXPECT_EQ(rows[0].at("error_msg").value_or(""), "余额不足");
  EXPECT_EQ(rows[0].at("surplus").value_or(""), "0");
  EXPECT_EQ(rows[0].at("param").value_or(""), "");
  EXPECT_TRUE(gw_->WaitForOutput(appid + "余额不足"));
}

TEST_F(BillingTest, AccountDeletedBeforeTheReplyIsNotCharged) {
  const auto appid = AddAccount(*sql_, "deleted", "k", 100);
  Reply r = Call(gw_->Port(), "POST", base_ + "/deleted?appid=" + appid, Signed(appid, "k"), "p=1");
  EXPECT_EQ(r.body, errorBody(1007, "远端服务异常"));
  EXPECT_TRUE(gw_->WaitForOutput(appid + "更新计费失败"));
  auto rows = LogRows(*sql_, appid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("error_code").value_or(""), "1007");
}

TEST_F(BillingTest, UnreachableBackendOnPricedRoute) {
  // A route of its own whose backend port is closed: the gateway was started
  // before it existed, so this test starts a second gateway.
  int closedPort = 0;
  {
    Backend gone([](const Seen&) { return Answer{}; });
    closedPort = gone.Port();
  }
  const std::string url = base_ + "/unreachable";
  const std::string server = "http://127.0.0.1:" + std::to_string(closedPort);
  AddRoute(*sql_, db_, {UniqueId(), url, server, 10});
  Gateway gw(db_);
  const auto appid = AddAccount(*sql_, "unreach", "k", 100);
  Reply r = Call(gw.Port(), "POST", url + "?appid=" + appid, Signed(appid, "k"), "body=kept");
  EXPECT_EQ(r.body, errorBody(1007, "远端服务异常"));
  auto rows = LogRows(*sql_, appid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("error_msg").value_or(""), "远端服务异常，代理异常:" + server);
  EXPECT_EQ(rows[0].at("param").value_or(""), "body=kept");
  EXPECT_EQ(Balance(*sql_, appid), 100);
}

}  // namespace
}  // namespace e2e
