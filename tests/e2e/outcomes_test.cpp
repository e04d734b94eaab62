// Charges whose outcome a fault puts in doubt, and rows larger than the
// server accepts. The suite runs its own MariaDB and Redis: it changes the
// server's max_allowed_packet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "support/private_suite.h"

namespace e2e {
namespace {

constexpr std::int64_t kPrice = 7;
constexpr const char* kBody = R"({"error_code":0,"data":"paid"})";
constexpr const char* kNotCharged = R"({"error_code":1007,"error_msg":"远端服务异常"})";

inline constexpr char kTag[] = "e2e-outcomes";
class OutcomesTest : public testsupport::PrivateSuite<kTag, true> {};

// The databases section with MySQL reached at `mysqlAddr`.
std::string storesVia(const std::string& db, const std::string& mysqlAddr) {
  std::string stores = StoresYaml(db);
  const std::string direct = RequireEnv("GATEWAY_MYSQL_ADDR");
  stores.replace(stores.find(direct), direct.size(), mysqlAddr);
  return stores;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double metric(int adminPort, const std::string& result, std::int64_t route) {
  const std::string text = Call(adminPort, "GET", "/metrics").body;
  const double v = MetricSample(
      text, "gateway_charges_total{result=\"" + result + "\",route=\"" + std::to_string(route) + "\"}");
  return v < 0 ? 0 : v;
}

std::int64_t chargeRows(Sql& sql, const std::string& appid) {
  std::int64_t n = 0;
  for (const auto& row : LogRows(sql, appid)) n += row.at("error_code") == "0" ? 1 : 0;
  return n;
}

// A charge whose COMMIT goes unanswered is settled before its caller hears
// anything: from a new connection the old session is ended and the log row
// looked for. Only when MySQL cannot be reached is the outcome unknown, and
// then gateway-admin settles it later.
TEST_F(OutcomesTest, AnUnansweredCommitIsSettledBeforeTheCallerIsAnswered) {
  Sql sql;
  const auto db = TestDatabase(sql);
  Backend backend([](const Seen&) { return Answer{200, {}, kBody}; });
  CommitRelay relay(RequireEnv("GATEWAY_MYSQL_ADDR"));
  const std::int64_t route = UniqueId();
  const std::string url = "/e2e/outcome" + std::to_string(route);
  AddRoute(sql, db, {route, url, backend.Url(), kPrice, 100});
  const int adminPort = FreePort();
  Gateway::Options options;
  options.stores = storesVia(db, relay.Address());
  options.mysqlConnectTimeout = "1s";
  options.mysqlQueryTimeout = "1s";
  options.serverLines = "  adminAddress: \"127.0.0.1:" + std::to_string(adminPort) + "\"\n";
  Gateway gw(db, options);

  struct Case {
    const char* name;
    CommitRelay::Fault fault;
    bool charged;
    const char* result;  // gateway_charges_total
  };
  const Case cases[] = {
      {"answer lost, commit applied", CommitRelay::Fault::kMute, true, "committed"},
      {"commit lost", CommitRelay::Fault::kDrop, false, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t initial = 100;
    const auto appid = AddAccount(sql, "outcome", "k", initial);
    const double before = metric(adminPort, c.result, route);
    relay.Arm(c.fault);
    const Reply r = Call(gw.Port(), "POST", url + "?appid=" + appid, Signed(appid, "k"), "{}");
    EXPECT_TRUE(relay.Fired());
    relay.Heal();
    EXPECT_EQ(r.body, c.charged ? kBody : kNotCharged);
    EXPECT_EQ(Balance(sql, appid), c.charged ? initial - kPrice : initial);
    EXPECT_EQ(chargeRows(sql, appid), c.charged ? 1 : 0);
    EXPECT_EQ(metric(adminPort, c.result, route), before + 1);
  }
  EXPECT_EQ(metric(adminPort, "unknown", route), 0);

  // MySQL out of reach from the moment the COMMIT went out: the outcome is
  // unknown, and the caller is told so with the log row's id.
  const std::int64_t initial = 100;
  const auto appid = AddAccount(sql, "unknown", "k", initial);
  relay.Arm(CommitRelay::Fault::kMuteAndShut);
  const Reply r = Call(gw.Port(), "POST", url + "?appid=" + appid, Signed(appid, "k"), "{}");
  ASSERT_TRUE(relay.Fired());
  const std::string prefix = R"({"error_code":1007,"error_msg":"远端服务异常：扣费结果未知，记录号)";
  ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
  const std::string logId = r.body.substr(prefix.size(), r.body.size() - prefix.size() - 2);
  ASSERT_GT(std::atoll(logId.c_str()), 0) << r.body;
  EXPECT_EQ(metric(adminPort, "unknown", route), 1);
  EXPECT_TRUE(gw.WaitForOutput(appid + "扣费结果未知 log_id=" + logId + " price=7")) << gw.Output();
  const std::string journal = readFile(gw.Dir() + "/unknown-charges.jsonl");
  EXPECT_NE(journal.find("\"log_id\":" + logId + ","), std::string::npos) << journal;
  EXPECT_NE(journal.find("\"appid\":\"" + appid + "\""), std::string::npos) << journal;

  // Once MySQL can be reached, gateway-admin (in the gateway's working
  // directory, with its configuration) settles it: the COMMIT had gone through.
  relay.Heal();
  for (int run = 0; run < 2; ++run) {
    const Finished listed = RunBinary(gw.Dir(), {"charges", "unknown"}, 0, {}, RequireEnv("GATEWAY_ADMIN"));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(logId + "\t"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\t" + appid + "\t" + url + "\t7\t"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\tcharged\n"), std::string::npos) << listed.out;
  }
  EXPECT_EQ(Balance(sql, appid), initial - kPrice);
  EXPECT_EQ(chargeRows(sql, appid), 1);
}

// A top-up whose COMMIT goes unanswered is settled the same way, and is
// never said not to have been applied unless that is known.
TEST_F(OutcomesTest, AnUnansweredTopupCommitIsSettledByItsReference) {
  Sql sql;
  const auto db = TestDatabase(sql);
  CommitRelay relay(RequireEnv("GATEWAY_MYSQL_ADDR"));
  const std::string dir = WorkingDirectory();
  std::ofstream(dir + "/etc/config.yaml") << storesVia(db, relay.Address())
                                          << "    connectTimeout: 1s\n    queryTimeout: 1s\n";
  const std::string admin = RequireEnv("GATEWAY_ADMIN");
  struct Case {
    const char* name;
    CommitRelay::Fault fault;
    int status;
    const char* says;
    bool applied;
  };
  const Case cases[] = {
      {"answer lost, commit applied", CommitRelay::Fault::kMute, 0, "added 50 to ", true},
      {"commit lost", CommitRelay::Fault::kDrop, 1, "top-up not applied", false},
      {"mysql out of reach", CommitRelay::Fault::kMuteAndShut, 1, "it may or may not have been added", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto appid = AddAccount(sql, "topup", "k", 10);
    const std::string ref = "ref-" + appid;
    relay.Arm(c.fault);
    const Finished first = RunBinary(dir, {"topup", appid, "50", "--ref", ref}, 0, {}, admin);
    EXPECT_TRUE(relay.Fired());
    relay.Heal();
    EXPECT_EQ(first.status, c.status) << first.out << first.err;
    EXPECT_NE((first.out + first.err).find(c.says), std::string::npos) << first.out << first.err;
    EXPECT_EQ((first.out + first.err).find("not applied") != std::string::npos, !c.applied) << first.err;
    EXPECT_EQ(Balance(sql, appid), c.applied ? 60 : 10);
    // Run again: applied once, whatever the first run could tell.
    const Finished again = RunBinary(dir, {"topup", appid, "50", "--ref", ref}, 0, {}, admin);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Balance(sql, appid), 60);
  }
}

// A priced reply larger than the server's max_allowed_packet is charged, its
// row holding the bodies cut and marked; no line shows a body or a sign.
TEST_F(OutcomesTest, RowsLargerThanTheServerAcceptsAreCutToFit) {
  Sql sql;
  const auto db = TestDatabase(sql);
  sql.Exec("SET GLOBAL max_allowed_packet=1048576");
  struct Restore {
    Sql& sql;
    ~Restore() { sql.Exec("SET GLOBAL max_allowed_packet=268435456"); }
  } restore{sql};
  const std::string reply = R"({"error_code":0,"pad":")" + std::string(3 << 20, 'r') + R"("})";
  Backend backend([&](const Seen&) { return Answer{200, {}, reply}; });
  const std::int64_t route = UniqueId();
  const std::string url = "/e2e/big" + std::to_string(route);
  AddRoute(sql, db, {route, url, backend.Url(), kPrice, 100});
  Gateway gw(db);

  const auto appid = AddAccount(sql, "big", "k", 100);
  const std::string param(2 << 20, 'p');
  const Headers sign = Signed(appid, "k");
  const Reply r = Call(gw.Port(), "POST", url + "?appid=" + appid, sign, param);
  EXPECT_EQ(r.body.size(), reply.size());
  EXPECT_TRUE(r.body == reply);
  EXPECT_EQ(Balance(sql, appid), 100 - kPrice);
  auto rows = LogRows(sql, appid);
  ASSERT_EQ(rows.size(), 1u);
  const std::string result = *rows[0].at("result");
  const std::string stored = *rows[0].at("param");
  for (const auto& [text, whole] : {std::pair{&result, &reply}, std::pair{&stored, &param}}) {
    const std::string mark = "...[cut from " + std::to_string(whole->size()) + " bytes]";
    ASSERT_GT(text->size(), mark.size());
    EXPECT_EQ(text->substr(text->size() - mark.size()), mark);
    EXPECT_EQ(text->substr(0, 100), whole->substr(0, 100));
  }
  EXPECT_LE(result.size() + stored.size(), std::size_t{1} << 20);

  // A wrong signature with a large body: its failure row is written, the
  // body cut, and the sign reaches no line.
  const Headers wrong = Signed(appid, "wrong-secret");
  const Reply refused = Call(gw.Port(), "POST", url + "?appid=" + appid, wrong, param);
  EXPECT_EQ(refused.body, R"({"error_code":1001,"error_msg":"无效的签名"})");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((rows = LogRows(sql, appid)).size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("error_code"), "1001");
  EXPECT_LE(rows[1].at("param")->size(), std::size_t{1} << 20);
  const std::string output = gw.Output();
  for (const Headers* h : {&sign, &wrong}) {
    for (const auto& [name, value] : *h) {
      if (name == "sign") {
        EXPECT_EQ(output.find(value), std::string::npos) << value;
      }
    }
  }
  EXPECT_EQ(output.find("rrrrrrrr"), std::string::npos);
  EXPECT_EQ(output.find("pppppppp"), std::string::npos);
}

}  // namespace
}  // namespace e2e
