// SIGHUP reloads the route table of a serving gateway: routes added, grown,
// shrunk and removed while requests of them are in flight, with two gateway
// processes on one Redis applying each change once; and reloads that fail
// keep the table in force.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

const std::string kOkBody = R"({"error_code":0,"data":"ok"})";

std::string key(std::int64_t id) { return "reqLimit_velmora_" + std::to_string(id); }

// The length of a route's list once it is `expected`, or after 10 s.
std::string awaitLength(std::int64_t id, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string length = RedisCommand({"LLEN", key(id)});
  while (length != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    length = RedisCommand({"LLEN", key(id)});
  }
  return length;
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase(sql_);
    appid_ = AddAccount(sql_, "reload", "k", 100);
    signed_ = Signed(appid_, "k");
  }

  // A route of this test, its path "/reload/<id>".
  std::int64_t addRoute(std::int64_t poolSize) {
    const std::int64_t id = UniqueId();
    AddRoute(sql_, db_, {id, path(id), backend_.Url(), 0, poolSize});
    return id;
  }
  std::string path(std::int64_t id) const { return "/reload/" + std::to_string(id); }
  std::string target(std::int64_t id) const { return path(id) + "?appid=" + appid_; }
  void setPoolSize(std::int64_t id, std::int64_t size) {
    sql_.Exec("UPDATE " + db_ + ".front_proxy SET pool_size=" + std::to_string(size) + " WHERE id=" + std::to_string(id));
  }

  // Starts `n` requests on route `id`, each on its own connection.
  void start(const Gateway& gw, std::int64_t id, int n, std::vector<std::future<Reply>>& out) {
    for (int i = 0; i < n; ++i) {
      out.push_back(std::async(std::launch::async, [this, port = gw.Port(), t = target(id)] {
        return Call(port, "GET", t, signed_);
      }));
    }
  }

  Sql sql_;
  std::string db_;
  std::string appid_;
  Headers signed_;
  Backend backend_{[](const Seen&) { return Answer{200, {{"Content-Type", "application/json"}}, kOkBody}; }};
};

TEST_F(ReloadTest, AddsResizesAndRemovesRoutesWithRequestsInFlight) {
  const std::int64_t grown = addRoute(3);
  const std::int64_t shrunk = addRoute(4);
  const std::int64_t removed = addRoute(2);
  const int admin = FreePort();
  Gateway::Options options;
  options.forwardDelay = "4s";
  options.serverLines = "  adminAddress: \"127.0.0.1:" + std::to_string(admin) + "\"\n";
  Gateway first(db_, options);
  options.serverLines.clear();
  Gateway second(db_, options);  // started before any slot is taken: its start fills every list

  std::vector<std::future<Reply>> inFlight;
  start(first, grown, 1, inFlight);
  start(first, shrunk, 3, inFlight);
  start(first, removed, 2, inFlight);
  ASSERT_EQ(awaitLength(grown, "2"), "2");
  ASSERT_EQ(awaitLength(shrunk, "1"), "1");
  ASSERT_EQ(awaitLength(removed, "0"), "0");

  setPoolSize(grown, 5);
  setPoolSize(shrunk, 1);
  sql_.Exec("DELETE FROM " + db_ + ".front_proxy WHERE id=" + std::to_string(removed));
  const std::int64_t added = addRoute(2);
  // Both processes reload the same change; the lists change once.
  for (const Gateway* gw : {&first, &second}) {
    gw->Signal(SIGHUP);
    ASSERT_TRUE(gw->WaitForOutput("route table reloaded")) << gw->Output();
    EXPECT_EQ(RedisCommand({"LLEN", key(grown)}), "4") << "3 -> 5 with one slot held";
    EXPECT_EQ(RedisCommand({"LLEN", key(shrunk)}), "0") << "4 -> 1 with three slots held";
    EXPECT_EQ(RedisCommand({"EXISTS", key(removed)}), "0");
    EXPECT_EQ(RedisCommand({"LLEN", key(added)}), "2");
  }
  const std::string line = first.Output().substr(first.Output().find("route table reloaded"));
  EXPECT_NE(line.find("added [" + std::to_string(added) + "]"), std::string::npos) << line;
  EXPECT_NE(line.find(std::to_string(grown) + ": 3 to 5"), std::string::npos) << line;
  EXPECT_NE(line.find(std::to_string(shrunk) + ": 4 to 1"), std::string::npos) << line;
  EXPECT_NE(line.find("removed [" + std::to_string(removed) + "]"), std::string::npos) << line;

  // New requests see the new table.
  EXPECT_NE(Call(first.Port(), "GET", target(removed), signed_).body.find(R"("error_code":1004)"), std::string::npos);
  std::vector<std::future<Reply>> later;
  start(first, added, 1, later);
  start(second, shrunk, 1, later);  // the shrunk list is empty until slots come back: refused at once
  EXPECT_NE(later[1].get().body.find(R"("error_code":1003)"), std::string::npos);
  EXPECT_EQ(later[0].get().body, kOkBody) << "the added route admits";

  // The requests in flight were answered as usual and gave their slots back,
  // up to the new sizes only; the removed route's list stays gone.
  for (auto& r : inFlight) EXPECT_EQ(r.get().body, kOkBody);
  EXPECT_EQ(awaitLength(grown, "5"), "5");
  EXPECT_EQ(awaitLength(shrunk, "1"), "1");
  EXPECT_EQ(awaitLength(added, "2"), "2");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // any late return would show now
  EXPECT_EQ(RedisCommand({"LLEN", key(shrunk)}), "1");
  EXPECT_EQ(RedisCommand({"EXISTS", key(removed)}), "0");

  const std::string metrics = Call(admin, "GET", "/metrics").body;
  EXPECT_EQ(MetricSample(metrics, R"(gateway_config_reloads_total{result="ok"})"), 1) << metrics;
  EXPECT_EQ(MetricSample(metrics, "gateway_slots_held{route=\"" + std::to_string(removed) + "\"}"), 0) << metrics;
}

// A reload that fails keeps the table in force: the route removed from
// front_proxy is still served, the one added is not, and the failure counts.
TEST_F(ReloadTest, AFailedReloadKeepsTheTableInForce) {
  struct Case {
    std::string name;
    bool mysqlDown;  // else front_proxy is emptied
    std::string why;
  };
  const Case cases[] = {
      {"MySQL unreachable", true, "front_proxy could not be read"},
      {"no rows", false, "front_proxy has no rows"},
  };
  for (const Case& c : cases) {
    const std::int64_t kept = addRoute(2);
    Relay mysql(RequireEnv("GATEWAY_MYSQL_ADDR"));
    std::string stores = StoresYaml(db_);
    const std::string direct = RequireEnv("GATEWAY_MYSQL_ADDR");
    stores.replace(stores.find(direct), direct.size(), "127.0.0.1:" + std::to_string(mysql.Port()));
    const int admin = FreePort();
    Gateway::Options options;
    options.stores = stores;
    options.mysqlConnectTimeout = "1s";
    options.mysqlQueryTimeout = "2s";
    options.serverLines = "  adminAddress: \"127.0.0.1:" + std::to_string(admin) + "\"\n";
    Gateway gw(db_, options);

    sql_.Exec("DELETE FROM " + db_ + ".front_proxy");
    if (c.mysqlDown) {
      addRoute(1);  // a table that would load, but cannot be read
      mysql.Down();
    }
    gw.Signal(SIGHUP);
    ASSERT_TRUE(gw.WaitForOutput("route table reload failed", 10)) << c.name << gw.Output();
    EXPECT_NE(gw.Output().find("the current table stays: 未发现可用路由 (" + c.why + ")"), std::string::npos)
        << c.name << gw.Output();
    if (c.mysqlDown) mysql.Up();
    EXPECT_EQ(Call(gw.Port(), "GET", target(kept), signed_).body, kOkBody) << c.name;
    EXPECT_EQ(RedisCommand({"LLEN", key(kept)}), "2") << c.name;
    const std::string metrics = Call(admin, "GET", "/metrics").body;
    EXPECT_EQ(MetricSample(metrics, R"(gateway_config_reloads_total{result="failed"})"), 1) << c.name << metrics;
    EXPECT_EQ(MetricSample(metrics, R"(gateway_config_reloads_total{result="ok"})"), -1) << c.name << metrics;
  }
}

}  // namespace
}  // namespace e2e
