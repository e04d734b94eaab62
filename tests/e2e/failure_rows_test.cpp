// Failure rows under a flood of unsigned posts to a priced route: only a few
// rows are written at once and the rest are dropped and counted, so that the
// rows never hold the MySQL connections a signed call needs. The test runs
// its own MariaDB and Redis: a trigger there makes every row of the flood
// take longer than the gateway's MySQL deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/private_services.h"

namespace e2e {
namespace {

constexpr const char* kOkBody = R"({"error_code":0,"data":"ok"})";

double droppedRows(int admin) {
  const double n = MetricSample(Call(admin, "GET", "/metrics").body, "gateway_failure_rows_dropped_total");
  return n < 0 ? 0 : n;
}

TEST(FailureRowsTest, AFloodOfUnsignedPostsLeavesSignedCallsTheirConnections) {
  testsupport::PrivateServices services("e2e-failure-rows");
  ASSERT_EQ(services.Start(), "");
  services.Export();

  Sql sql;
  const std::string db = TestDatabase(sql);
  Backend backend([](const Seen&) { return Answer{200, {{"Content-Type", "application/json"}}, kOkBody}; });
  const std::string base = "/e2e/rows" + std::to_string(UniqueId());
  AddRoute(sql, db, {UniqueId(), base + "/priced", backend.Url(), 10});
  AddRoute(sql, db, {UniqueId(), base + "/free", backend.Url(), 0});
  const std::string flood = AddAccount(sql, "flood", "k", 0);
  const std::string calm = AddAccount(sql, "calm", "k", 100);
  // Every row of the flood takes 4 s in MySQL, twice the gateway's deadline.
  sql.Exec("CREATE TRIGGER thirdparty.slow_flood BEFORE INSERT ON thirdparty.log FOR EACH ROW "
           "IF NEW.appid = " + sql.Quote(flood) + " THEN DO SLEEP(4); END IF");

  const int admin = FreePort();
  Gateway::Options options;
  // Four connections: at most one failure row is written at a time.
  options.stores = StoresYaml(db);
  const std::size_t conns = options.stores.find("maxOpenConns: ");
  ASSERT_NE(conns, std::string::npos);
  options.stores.replace(conns, std::string::npos, "maxOpenConns: 4\n");
  options.mysqlQueryTimeout = "2s";
  options.serverLines = "  adminAddress: \"127.0.0.1:" + std::to_string(admin) + "\"\n";
  Gateway gw(db, options);

  // Unsigned 1 MiB posts that name an appid: each one's failure is a row.
  std::atomic<bool> flooding{true};
  std::atomic<int> refused{0};
  std::vector<std::thread> flooders;
  const std::string body(1024 * 1024, 'f');
  // Stops and joins the flood on every way out of the test.
  struct Joined {
    std::atomic<bool>& flooding;
    std::vector<std::thread>& threads;
    ~Joined() {
      flooding = false;
      for (auto& t : threads) t.join();
    }
  } joined{flooding, flooders};
  for (int i = 0; i < 16; ++i) {
    flooders.emplace_back([&] {
      while (flooding) {
        try {
          if (Call(gw.Port(), "POST", base + "/priced?appid=" + flood, {}, body).body.find("1005") != std::string::npos)
            ++refused;
        } catch (const std::exception&) {
        }
      }
    });
  }
  try {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (droppedRows(admin) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(droppedRows(admin), 0) << "rows beyond the bound are dropped and counted; " << refused
                                     << " flood posts refused so far";

    // Meanwhile signed calls find their account and are charged as usual.
    const Headers sign = Signed(calm, "k");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Call(gw.Port(), "GET", base + "/free?appid=" + calm, sign).body, kOkBody);
      EXPECT_EQ(Call(gw.Port(), "POST", base + "/priced?appid=" + calm, sign, "{}").body, kOkBody);
    }
    EXPECT_EQ(Balance(sql, calm), 70);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << gw.Output();
  }
}

}  // namespace
}  // namespace e2e
