// The gateway while its MySQL server is paused or restarted under requests:
// every reply within the MySQL deadline plus a second, failures as the
// design ends them (account lookup 1006, billing 1007), no charge without
// its row, and normal service soon after the server is back. The test runs
// its own MariaDB and Redis, so that pausing them disturbs no other test.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/private_suite.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPrice = 3;
constexpr const char* kBody = R"({"error_code":0,"data":"paid"})";
// The test's MySQL deadlines, short to keep it quick.
constexpr auto kDeadline = std::chrono::seconds(2);
constexpr int kCallers = 4;

struct Outcome {
  int status = 0;
  std::string body;
  Clock::duration took{};
};

inline constexpr char kTag[] = "e2e-mysql-fault";
// The harness's stores are this test's own.
class MysqlFaultTest : public testsupport::PrivateSuite<kTag, true> {};

Outcome call(int port, const std::string& target, const Headers& sign) {
  Outcome out;
  const auto start = Clock::now();
  try {
    Reply r = Call(port, "POST", target, sign, "{}");
    out.status = r.status;
    out.body = r.body;
  } catch (const std::exception& e) {
    out.body = e.what();
  }
  out.took = Clock::now() - start;
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct FaultCase {
  const char* name;
  std::function<bool(testsupport::PrivateServices&)> fail;
  Clock::duration down;
  std::function<bool(testsupport::PrivateServices&)> recover;
};

TEST_F(MysqlFaultTest, RequestsWhileMysqlIsAway) {
  const FaultCase cases[] = {
      {"paused", [](auto& s) { return s.PauseMysql(); }, std::chrono::seconds(15),
       [](auto& s) { return s.ResumeMysql(); }},
      {"restarted", [](auto& s) { return s.StopMysql(); }, std::chrono::seconds(3),
       [](auto& s) { return s.StartMysqlAgain(); }},
  };
  auto sql = std::make_unique<Sql>();
  const auto db = TestDatabase(*sql);
  Backend backend([](const Seen&) { return Answer{200, {}, kBody}; });
  const std::string url = "/e2e/mysqlfault" + std::to_string(UniqueId());
  AddRoute(*sql, db, {UniqueId(), url, backend.Url(), kPrice, 1000});
  Gateway::Options options;
  options.mysqlConnectTimeout = "2s";
  options.mysqlQueryTimeout = "2s";
  Gateway gw(db, options);

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t initial = 1'000'000;
    // Connected anew for each case: the last one may have gone with the server.
    sql = std::make_unique<Sql>();
    const auto appid = AddAccount(*sql, std::string("fault-") + c.name, "k", initial);
    const auto sign = Signed(appid, "k");
    const std::string target = url + "?appid=" + appid;
    ASSERT_EQ(call(gw.Port(), target, sign).body, kBody);

    // Callers keep coming while the server is away.
    std::mutex mu;
    std::vector<Outcome> outcomes;
    std::atomic<bool> away{true};
    std::vector<std::thread> callers;
    ASSERT_TRUE(c.fail(*services_));
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        while (away) {
          Outcome o = call(gw.Port(), target, sign);
          std::lock_guard lock(mu);
          outcomes.push_back(std::move(o));
        }
      });
    }
    std::this_thread::sleep_for(c.down);
    away = false;
    const bool recovered = c.recover(*services_);
    const auto back = Clock::now();
    for (auto& t : callers) t.join();
    ASSERT_TRUE(recovered);

    ASSERT_FALSE(outcomes.empty());
    for (const Outcome& o : outcomes) {
      EXPECT_LE(o.took, kDeadline + std::chrono::seconds(1)) << seconds(o.took) << "s: " << o.body;
      const bool expected = o.body == kBody ||
                            o.body == R"({"error_code":1006,"error_msg":"无效参数：appid"})" ||
                            o.body == R"({"error_code":1007,"error_msg":"远端服务异常"})";
      EXPECT_TRUE(expected) << o.status << " " << o.body;
    }

    // Normal service within 2 s of the server's return.
    Outcome served;
    while ((served = call(gw.Port(), target, sign)).body != kBody &&
           Clock::now() - back < std::chrono::seconds(5)) {
    }
    EXPECT_EQ(served.body, kBody);
    EXPECT_LT(Clock::now() - back, std::chrono::seconds(2));
    EXPECT_EQ(gw.State(), "running");

    // Every charge has its row: statements left over from the outage have
    // been settled by the time a later charge is through.
    sql = std::make_unique<Sql>();
    std::int64_t charged = 0;
    for (const auto& row : LogRows(*sql, appid)) {
      if (row.at("error_code") == "0") charged += kPrice;
    }
    EXPECT_EQ(initial - Balance(*sql, appid), charged);
  }
}

// A drain that cuts a request whose charge is being committed: the
// transaction, begun before the cut, finishes once MySQL (paused while the
// backend answered) comes back, and the caller gets the backend's body with
// the charge and its row.
TEST_F(MysqlFaultTest, AChargeBegunBeforeTheCutFinishes) {
  Sql sql;
  const auto db = TestDatabase(sql);
  std::atomic<bool> pauseOnCall{true};
  Backend backend([&](const Seen&) {
    if (pauseOnCall.exchange(false)) services_->PauseMysql();
    return Answer{200, {}, kBody};
  });
  const std::string url = "/e2e/mysqlcut" + std::to_string(UniqueId());
  const std::int64_t route = UniqueId();
  AddRoute(sql, db, {route, url, backend.Url(), kPrice, 10});
  const std::int64_t initial = 1000;
  const auto appid = AddAccount(sql, "cut", "k", initial);
  Gateway::Options options;
  options.mysqlQueryTimeout = "10s";
  options.serverLines = "  shutdownTimeout: 500ms\n";
  Gateway gw(db, options);

  auto caller = std::async(std::launch::async, [&] { return call(gw.Port(), url + "?appid=" + appid, Signed(appid, "k")); });
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (backend.Count() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(backend.Count(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the billing statements wait on the paused server
  gw.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well past the cut
  EXPECT_EQ(caller.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before the charge ended";
  ASSERT_TRUE(services_->ResumeMysql());
  const Outcome got = caller.get();
  EXPECT_EQ(gw.WaitForEnd(15), "exit 1") << gw.Output();
  EXPECT_NE(gw.Output().find("drain done: 0 drained, 1 cut, 1 slots returned"), std::string::npos) << gw.Output();

  Sql after;
  std::int64_t charged = 0;
  const auto rows = LogRows(after, appid);
  for (const auto& row : rows) {
    if (row.at("error_code") == "0") ++charged;
  }
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(charged, 1);
  EXPECT_EQ(initial - Balance(after, appid), charged * kPrice);
  EXPECT_EQ(got.body, kBody) << got.status;
  EXPECT_EQ(RedisCommand({"LLEN", "reqLimit_velmora_" + std::to_string(route)}), "10");
}

}  // namespace
}  // namespace e2e
