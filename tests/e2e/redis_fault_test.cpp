// The gateway against a Redis server of its own that stalls or restarts: no
// reply waits longer than the deadline that applies plus a second, no slot is
// taken twice, and the gateway keeps running.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "zxbase/redis/private_server.h"
#include "zxbase/redis/server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBody = R"({"error_code":0,"data":"ok"})";
constexpr const char* kBusy = R"({"error_code":1003,"error_msg":"系统繁忙，请稍候再试"})";
constexpr std::int64_t kSlots = 3;

// A backend that counts the requests it serves at once.
struct CountingBackend {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  Backend backend{[this](const Seen&) {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
    std::this_thread::sleep_for(50ms);
    --now;
    return Answer{200, {}, kBody};
  }};
};

// One request's outcome and how long its caller waited.
struct Outcome {
  std::string body;
  Clock::duration took{};
};

// Requests sent from threads of their own.
class Callers {
 public:
  Callers(int port, std::string target, Headers sign)
      : port_(port), target_(std::move(target)), sign_(std::move(sign)) {}
  ~Callers() { Join(); }
  void Send() {
    threads_.emplace_back([this] {
      const auto start = Clock::now();
      Outcome o;
      try {
        o.body = Call(port_, "POST", target_, sign_, "x=1").body;
      } catch (const std::exception& e) {
        o.body = e.what();
      }
      o.took = Clock::now() - start;
      std::lock_guard lock(mu_);
      outcomes_.push_back(o);
    });
  }
  std::vector<Outcome> Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    return std::exchange(outcomes_, {});
  }

 private:
  int port_;
  std::string target_;
  Headers sign_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<Outcome> outcomes_;
};

// The gateway's settings: this test's Redis, a short deadline.
Gateway::Options faultOptions(const PrivateRedis& redis, std::string forwardDelay) {
  Gateway::Options o;
  o.forwardDelay = std::move(forwardDelay);
  o.redisAddr = redis.Address();
  o.redisTimeout = "500ms";
  return o;
}

struct FaultRoute {
  Sql sql;
  std::string db = TestDatabase(sql);
  CountingBackend counting;
  std::int64_t routeId = UniqueId();
  std::string url = "/e2e/redisfault" + std::to_string(routeId);
  std::string appid = AddAccount(sql, "redisfault", "k", 1000);
  std::string target = url + "?appid=" + appid;
  Headers sign = Signed(appid, "k");
  FaultRoute() { AddRoute(sql, db, {routeId, url, counting.backend.Url(), 0, kSlots}); }
  std::string Key() const { return "reqLimit_velmora_" + std::to_string(routeId); }
};

// Redis paused for 5 s while three requests hold slots and more arrive: the
// holders are answered within their wait plus the deadline plus a second,
// the newcomers refused with 1003 within the deadline plus a second, and
// service is back within 2 s of the resume, with all three slots.
TEST(RedisFaults, PausedForFiveSeconds) {
  PrivateRedis redis;
  FaultRoute s;
  Gateway gw(s.db, faultOptions(redis, "1s"));
  ASSERT_EQ(Call(gw.Port(), "POST", s.target, s.sign, "x=1").body, kBody);

  Callers holders(gw.Port(), s.target, s.sign);
  for (int i = 0; i < kSlots; ++i) holders.Send();
  std::this_thread::sleep_for(300ms);  // the slots are taken; the wait runs
  redis.Pause();
  Callers newcomers(gw.Port(), s.target, s.sign);
  for (int i = 0; i < 8; ++i) {
    newcomers.Send();
    std::this_thread::sleep_for(600ms);
  }
  const std::vector<Outcome> held = holders.Join();
  const std::vector<Outcome> refused = newcomers.Join();
  redis.Resume();
  const auto resumed = Clock::now();

  ASSERT_EQ(held.size(), static_cast<std::size_t>(kSlots));
  for (const Outcome& o : held) {
    EXPECT_EQ(o.body, kBody);
    EXPECT_LT(o.took, 1s + 500ms + 1s) << "the failed return held the reply back";
  }
  for (const Outcome& o : refused) {
    EXPECT_EQ(o.body, kBusy);
    EXPECT_LT(o.took, 500ms + 1s);
  }

  // Normal service within 2 s; the slots taken while paused come back.
  std::string body;
  while (Clock::now() - resumed < 2s && body != kBody) {
    body = Call(gw.Port(), "POST", s.target, s.sign, "x=1").body;
  }
  EXPECT_EQ(body, kBody) << "no normal service 2 s after the resume";
  RedisDirect direct(redis.Address());
  std::string slots;
  for (int i = 0; i < 40 && slots != "1,1,1"; ++i) {
    std::this_thread::sleep_for(100ms);
    slots = direct.List(s.Key());
  }
  EXPECT_EQ(slots, "1,1,1");
  EXPECT_LE(s.counting.most.load(), kSlots) << "a slot was taken twice";
  EXPECT_EQ(gw.State(), "running");
}

// Redis restarted empty: the lists are gone, so requests are refused with
// 1003 at once and none waits, until the gateway notices the new server and
// refills them; it keeps running throughout.
TEST(RedisFaults, RestartedLosesTheListsUntilRefilled) {
  PrivateRedis redis;
  FaultRoute s;
  Gateway gw(s.db, faultOptions(redis, "0s"));
  ASSERT_EQ(Call(gw.Port(), "POST", s.target, s.sign, "x=1").body, kBody);
  redis.Restart();
  Callers callers(gw.Port(), s.target, s.sign);
  for (int i = 0; i < 6; ++i) callers.Send();
  for (const Outcome& o : callers.Join()) {
    EXPECT_TRUE(o.body == kBusy || o.body == kBody) << o.body;
    EXPECT_LT(o.took, 500ms + 1s);
  }
  std::string body;
  const auto restarted = Clock::now();
  while (Clock::now() - restarted < 5s && body != kBody) {
    body = Call(gw.Port(), "POST", s.target, s.sign, "x=1").body;
    if (body != kBody) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(body, kBody) << "the lists were not refilled";
  EXPECT_EQ(gw.State(), "running");
}

}  // namespace
}  // namespace e2e
