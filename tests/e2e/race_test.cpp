// Concurrent charges to one account through two gateway processes that share
// MySQL and Redis: the balance covers exactly kCharged calls of 4 * kCharged.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Sends 100 POST calls at once, one thread each, split evenly between two gateways, and sorts
// every reply into charged, refused or other. Once the threads are joined, those tallies are
// checked against the account's balance and the log rows, so what callers were told must agree
// with what MySQL holds.
constexpr int kCharged = 25;
constexpr int kCalls = 4 * kCharged;
constexpr std::int64_t kPrice = 10;
constexpr const char* kBody = R"({"error_code":0,"data":"paid"})";

TEST(RaceTest, ExactlyTheCoveredCallsAreCharged) {
  Sql sql;
  const auto db = TestDatabase(sql);
  Backend backend([](const Seen&) { return Answer{200, {}, kBody}; });
  const std::string url = "/e2e/race" + std::to_string(UniqueId());
  // The pool of 1000 slots is ten times the number of calls, so a shortage of slots should not
  // decide who is refused.
  AddRoute(sql, db, {UniqueId(), url, backend.Url(), kPrice, 10 * kCalls});
  Gateway first(db);
  Gateway second(db);
  // 25 * 10 = 250 covers exactly 25 calls, leaving 75 to be refused.
  const auto appid = AddAccount(sql, "race", "k", kCharged * kPrice);
  const auto sign = Signed(appid, "k");

  std::atomic<int> charged{0}, refused{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      Reply r;
      try {
        r = Call((i % 2 == 0 ? first : second).Port(), "POST", url + "?appid=" + appid, sign,
                 "n=" + std::to_string(i));
      } catch (const std::exception& e) {
        // An exception leaving the thread would end the whole test program; its text matches
        // neither expected body, so the call counts as other.
        r.body = e.what();
      }
      if (r.status == 200 && r.body == kBody) {
        ++charged;
      } else if (r.status == 200 && r.body == R"({"error_code":1002,"error_msg":"余额不足"})") {
        ++refused;
      } else {
        ++other;
        ADD_FAILURE() << r.status << " " << r.body;
      }
    });
  }
  for (auto& t : callers) t.join();
  for (Gateway* gw : {&first, &second}) {
    const std::string state = gw->State();
    const std::string out = gw->Output();
    // The size check keeps the unsigned subtraction from wrapping when the output is under 3000
    // bytes.
    const std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_EQ(state, "running") << tail;
    if (other > 0) ADD_FAILURE() << "what the gateway said: " << tail;
  }

  EXPECT_EQ(charged, kCharged);
  EXPECT_EQ(refused, kCalls - kCharged);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Balance(sql, appid), 0);
  EXPECT_EQ(sql.Scalar("SELECT COUNT(*) FROM thirdparty.log WHERE error_code=0 AND appid=" + sql.Quote(appid)),
            std::to_string(kCharged));
  EXPECT_EQ(sql.Scalar("SELECT COUNT(*) FROM thirdparty.log WHERE error_code=1002 AND appid=" + sql.Quote(appid)),
            std::to_string(kCalls - kCharged));
  // The lowest surplus among charged rows must be 0; a negative one would mean a charge went past
  // the balance.
  EXPECT_EQ(sql.Scalar("SELECT MIN(surplus) FROM thirdparty.log WHERE error_code=0 AND appid=" + sql.Quote(appid)),
            "0");
}

}  // namespace
}  // namespace e2e
