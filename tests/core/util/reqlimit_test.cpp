// The per-route limiter against a real Redis server (GATEWAY_REDIS_ADDR, started
// by scripts/services). Every test uses route ids of its own process.
#include "core/util/reqlimit.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zxbase/redis/await.h"
#include "zxbase/redis/private_server.h"
#include "zxbase/redis/redis.h"
#include "zxbase/redis/server.h"

namespace {

using namespace std::chrono_literals;
using Limit = std::shared_ptr<const util::ReqLimit>;

// A route id owned by this process.
std::int64_t routeId(int n) { return std::int64_t{getpid()} * 1000 + n; }

std::string sizeKey(const std::string& key) { return "{" + key + "}_size"; }
std::string leasesKey(const std::string& key) { return "{" + key + "}_leases"; }

// Takes a slot under a new lease: the lease, or "" when refused.
std::string take(const util::ReqLimit& limit) {
  std::string lease = util::NewLease();
  return Await(limit.Limit(lease)) ? std::string() : lease;
}

// Free elements plus leases: the slots the list accounts for.
std::int64_t accounted(RedisDirect& d, const std::string& key) {
  return std::stoll(d.Run({"LLEN", key})) + std::stoll(d.Run({"ZCARD", leasesKey(key)}));
}

class ReqLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { zxbase::redis::InitRedisBySize("other=" + RedisAddr(), 240s, 2s); }
  RedisDirect direct_;
};

TEST_F(ReqLimitTest, KeyNamesTheRoute) {
  EXPECT_EQ(util::ReqLimit::ForRoute(42, 3).Key, "reqLimit_velmora_42");
  EXPECT_EQ(util::ReqLimit::ForRoute(-7, 3).Key, "reqLimit_velmora_-7");
  EXPECT_EQ(util::ReqLimit::ForRoute(0, 3).Size, 3);
}

// A child forked after the parent named a lease names its own apart: a name
// both used would be one lease standing for two slots, and the second return
// under it would find nothing to give back.
TEST(NewLeaseTest, ForkedChildNamesLeasesApartFromItsParent) {
  (void)util::NewLease();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string lease = util::NewLease();
    _exit(write(fds[1], lease.data(), lease.size()) == static_cast<ssize_t>(lease.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string child;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) child.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(child.empty());
  EXPECT_NE(child, util::NewLease());
}

TEST_F(ReqLimitTest, InitFillsTheListWithSizeSlots) {
  struct Case {
    std::int64_t size;
    std::string list;
    std::string exists;
  };
  const Case cases[] = {
      {3, "1,1,1", "1"},
      {1, "1", "1"},
      {0, "", "0"},
      {-2, "", "0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto limit = util::ReqLimit::ForRoute(routeId(++n), c.size);
    direct_.Run({"RPUSH", limit.Key, "stale", "0", "1", "1", "1", "1"});  // replaced, not kept
    Await(limit.Init());
    EXPECT_EQ(direct_.List(limit.Key), c.list) << c.size;
    EXPECT_EQ(direct_.Run({"EXISTS", limit.Key}), c.exists) << c.size;
  }
}

// Lists filled at start, in the order given: large lists come in whole, of
// two limiters with one key the later decides, and no list of a route
// without slots exists.
TEST_F(ReqLimitTest, InitAllFillsEveryListInOrder) {
  struct Case {
    std::int64_t id;
    std::int64_t size;
    std::string length;  // after InitAll, "0" for no key
  };
  const Case cases[] = {
      {routeId(101), 2500, "2500"}, {routeId(102), 1000, "1000"}, {routeId(103), 0, "0"},
      {routeId(104), 5, "2"},       {routeId(104), 2, "2"},      {routeId(105), 1001, "1001"},
  };
  std::vector<Limit> limits;
  for (const Case& c : cases) {
    direct_.Run({"RPUSH", util::ReqLimit::ForRoute(c.id, c.size).Key, "stale", "0"});
    limits.push_back(std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(c.id, c.size)));
  }
  testing::internal::CaptureStdout();
  util::ReqLimit::InitAll(limits);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (const Case& c : cases) {
    const std::string key = util::ReqLimit::ForRoute(c.id, c.size).Key;
    if (&c != &cases[0] && c.id == (&c)[-1].id) continue;  // a shared list, checked at its first row
    EXPECT_EQ(direct_.Run({"LLEN", key}), c.length) << key;
    EXPECT_EQ(direct_.Run({"LPOS", key, "stale"}), "(nil)") << key;
    EXPECT_EQ(direct_.Run({"LREM", key, "0", "1"}), c.length) << "every element is \"1\"";
  }
}

TEST_F(ReqLimitTest, SizeThreeAdmitsThreeAtOnce) {
  const auto limit = util::ReqLimit::ForRoute(routeId(10), 3);
  Await(limit.Init());
  std::vector<std::string> leases;
  for (int i = 0; i < 3; ++i) leases.push_back(take(limit));
  for (const std::string& lease : leases) EXPECT_NE(lease, "");
  EXPECT_EQ(take(limit), "") << "a fourth request while three hold slots";
  EXPECT_EQ(direct_.Run({"ZCARD", leasesKey(limit.Key)}), "3");
  EXPECT_TRUE(Await(limit.UnLimit(leases[0])));
  EXPECT_EQ(direct_.List(limit.Key), "1");
  EXPECT_EQ(direct_.Run({"ZSCORE", leasesKey(limit.Key), leases[0]}), "(nil)") << "the lease goes with the return";
  EXPECT_NE(take(limit), "");
  EXPECT_EQ(take(limit), "");
}

// A take writes its lease beside the list, expiring one lease time from now
// on the server's clock; a return removes it; a lease that is not (or no
// longer) held gives nothing back.
TEST_F(ReqLimitTest, EveryTakeCarriesALease) {
  const auto limit = util::ReqLimit::ForRoute(routeId(15), 2);
  Await(limit.Init());
  const std::string lease = take(limit);
  ASSERT_NE(lease, "");
  const std::string time = direct_.Run({"TIME"});
  const std::int64_t now = std::stoll(time.substr(0, time.find(','))) * 1000;
  const std::int64_t expiry = std::stoll(direct_.Run({"ZSCORE", leasesKey(limit.Key), lease}));
  EXPECT_GE(expiry, now + util::LeaseTime().count() - 2000);
  EXPECT_LE(expiry, now + util::LeaseTime().count() + 2000);
  EXPECT_NE(lease.find(":" + std::to_string(getpid()) + ":"), std::string::npos) << lease << " names its holder";
  EXPECT_EQ(accounted(direct_, limit.Key), 2);
  EXPECT_TRUE(Await(limit.UnLimit(lease)));
  EXPECT_TRUE(Await(limit.UnLimit(lease))) << "a second return of one lease";
  EXPECT_TRUE(Await(limit.UnLimit("never-taken")));
  EXPECT_EQ(direct_.List(limit.Key), "1,1");
  EXPECT_EQ(direct_.Run({"EXISTS", leasesKey(limit.Key)}), "0");
}

TEST_F(ReqLimitTest, NoSlotsRefusesWithoutTouchingTheList) {
  for (std::int64_t size : {0, -1}) {
    const auto limit = util::ReqLimit::ForRoute(routeId(20), size);
    direct_.Run({"DEL", limit.Key});
    direct_.Run({"RPUSH", limit.Key, "1"});
    EXPECT_EQ(take(limit), "") << size;
    EXPECT_TRUE(Await(limit.UnLimit("x")));
    EXPECT_EQ(direct_.List(limit.Key), "1") << size;
    EXPECT_FALSE(Await(limit.IsLimit())) << size;
  }
}

TEST_F(ReqLimitTest, PlantedElementsAreConsumedAndJudgedByTheirValue) {
  struct Case {
    std::string element;
    bool refused;
  };
  const Case cases[] = {
      {"1", false},  {"2", false},  {"1.5", false},   {"0", true}, {"-1", true},
      {"0.5", true}, {"abc", true}, {"\"1\"", false}, {"", true},  {"null", true},
  };
  const auto limit = util::ReqLimit::ForRoute(routeId(30), 5);
  for (const Case& c : cases) {
    direct_.Run({"DEL", limit.Key, leasesKey(limit.Key)});
    direct_.Run({"RPUSH", limit.Key, c.element, "1"});
    EXPECT_EQ(take(limit) == "", c.refused) << "element " << c.element;
    EXPECT_EQ(direct_.List(limit.Key), "1") << "element " << c.element << " is gone";
    EXPECT_EQ(direct_.Run({"ZCARD", leasesKey(limit.Key)}), c.refused ? "0" : "1")
        << "element " << c.element << ": a lease only for an admitted request";
  }
  direct_.Run({"DEL", limit.Key, leasesKey(limit.Key)});
  EXPECT_EQ(take(limit), "") << "missing list";
}

// A return appends only for a lease it removed, and only while free
// elements and leases stay below the recorded size.
TEST_F(ReqLimitTest, UnLimitNeverGrowsTheListBeyondSize) {
  struct Case {
    int before;        // free elements
    bool held;         // the lease is in the set
    std::string size;  // recorded; "" for none
    std::string after;
  };
  const Case cases[] = {
      {0, true, "2", "1"},   {1, true, "2", "1,1"}, {2, true, "2", "1,1"}, {3, true, "2", "1,1,1"},
      {0, false, "2", ""},   {1, true, "", "1"},
  };
  const auto limit = util::ReqLimit::ForRoute(routeId(40), 2);
  for (const Case& c : cases) {
    direct_.Run({"DEL", limit.Key, leasesKey(limit.Key), sizeKey(limit.Key)});
    if (!c.size.empty()) direct_.Run({"SET", sizeKey(limit.Key), c.size});
    for (int i = 0; i < c.before; ++i) direct_.Run({"RPUSH", limit.Key, "1"});
    if (c.held) direct_.Run({"ZADD", leasesKey(limit.Key), "99999999999999", "lease"});
    EXPECT_TRUE(Await(limit.UnLimit("lease")));
    EXPECT_EQ(direct_.List(limit.Key), c.after) << c.before << " elements before, held " << c.held;
    EXPECT_EQ(direct_.Run({"ZCARD", leasesKey(limit.Key)}), "0");
  }
}

TEST_F(ReqLimitTest, IsLimitAndClear) {
  const auto limit = util::ReqLimit::ForRoute(routeId(50), 2);
  direct_.Run({"DEL", limit.Key});
  EXPECT_TRUE(Await(limit.IsLimit()));
  direct_.Run({"RPUSH", limit.Key, "1"});
  EXPECT_FALSE(Await(limit.IsLimit()));
  EXPECT_EQ(direct_.List(limit.Key), "1") << "IsLimit looks without taking";
  Await(limit.Clear());
  EXPECT_EQ(direct_.Run({"EXISTS", limit.Key}), "0");
}

// Two routes whose rows share an id share one list and one recorded size:
// the later Init decides both, and every return stops at that size.
TEST_F(ReqLimitTest, SharedIdsShareOneList) {
  const auto small = util::ReqLimit::ForRoute(routeId(60), 2);
  const auto large = util::ReqLimit::ForRoute(routeId(60), 4);
  Await(small.Init());
  Await(large.Init());
  EXPECT_EQ(direct_.List(large.Key), "1,1,1,1") << "the later Init decides";
  EXPECT_EQ(direct_.Run({"GET", sizeKey(large.Key)}), "4");
  const std::string a = take(small);
  const std::string b = take(small);
  EXPECT_TRUE(Await(small.UnLimit(a)));  // 2 elements left: below the recorded 4, though at small's own Size
  EXPECT_EQ(direct_.List(small.Key), "1,1,1");
  EXPECT_TRUE(Await(large.UnLimit(b)));
  EXPECT_TRUE(Await(large.UnLimit(b)));
  EXPECT_EQ(direct_.List(large.Key), "1,1,1,1");
}

// A reload's resize: the list changes by the difference from the recorded
// size, applying the same size again changes nothing, slots held while a list
// shrinks come back only up to the new size, and a list of no slots is gone.
TEST_F(ReqLimitTest, ResizeAllChangesByTheDifferenceOnce) {
  struct Case {
    std::string name;
    std::int64_t from;     // Init with this size; -1: nothing recorded, a stale list
    int taken;             // slots held while resizing
    std::int64_t to;
    std::string resized;   // LLEN right after ResizeAll
    std::string returned;  // LLEN once the held slots are back
  };
  const Case cases[] = {
      {"grow", 3, 0, 5, "5", "5"},
      {"grow while held", 3, 2, 5, "3", "5"},
      {"shrink", 5, 0, 2, "2", "2"},
      {"shrink while held", 5, 4, 2, "0", "2"},
      {"shrink below held", 5, 5, 2, "0", "2"},
      {"unchanged", 4, 1, 4, "3", "4"},
      {"to no slots", 3, 1, 0, "0", "0"},
      {"from no slots", 0, 0, 3, "3", "3"},
      {"nothing recorded", -1, 0, 3, "3", "3"},
  };
  int n = 200;
  for (const Case& c : cases) {
    const auto before = std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(routeId(++n), c.from));
    const auto after = std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(routeId(n), c.to));
    if (c.from < 0) {
      direct_.Run({"DEL", sizeKey(before->Key)});
      direct_.Run({"RPUSH", before->Key, "stale", "1"});
    } else {
      util::ReqLimit::InitAll({before});
    }
    std::vector<std::string> leases;
    for (int i = 0; i < c.taken; ++i) {
      leases.push_back(take(*before));
      ASSERT_NE(leases.back(), "") << c.name;
    }
    ASSERT_TRUE(util::ResizeAll({after})) << c.name;
    EXPECT_EQ(direct_.Run({"LLEN", after->Key}), c.resized) << c.name;
    ASSERT_TRUE(util::ResizeAll({after})) << c.name;
    EXPECT_EQ(direct_.Run({"LLEN", after->Key}), c.resized) << c.name << ": a second process applying it";
    for (const std::string& lease : leases) EXPECT_TRUE(Await(before->UnLimit(lease)));  // the requests in flight end
    EXPECT_EQ(direct_.Run({"LLEN", after->Key}), c.returned) << c.name;
    EXPECT_EQ(direct_.Run({"LREM", after->Key, "0", "1"}), c.returned) << c.name << ": every element is \"1\"";
    EXPECT_EQ(direct_.Run({"GET", sizeKey(after->Key)}), std::to_string(std::max<std::int64_t>(c.to, 0))) << c.name;
    EXPECT_EQ(direct_.Run({"EXISTS", leasesKey(after->Key)}), "0") << c.name;
    if (c.to <= 0) {
      EXPECT_GT(std::stoll(direct_.Run({"TTL", sizeKey(after->Key)})), 0) << c.name << ": kept a while";
    }
  }
}

TEST_F(ReqLimitTest, WrongTypeKeyIsLoggedAndLeftAlone) {
  const auto limit = util::ReqLimit::ForRoute(routeId(70), 2);
  direct_.Run({"SET", limit.Key, "text"});
  direct_.Run({"SET", sizeKey(limit.Key), "2"});
  direct_.Run({"ZADD", leasesKey(limit.Key), "99999999999999", "held"});
  testing::internal::CaptureStdout();
  EXPECT_EQ(take(limit), "");
  EXPECT_FALSE(Await(limit.UnLimit("held")));
  EXPECT_FALSE(util::TendAll({std::make_shared<const util::ReqLimit>(limit)}).has_value());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("redisutil-LPopError WRONGTYPE"), std::string::npos) << log;
  EXPECT_NE(log.find("reqlimit-UnLimitError "), std::string::npos) << log;
  EXPECT_NE(log.find("reqlimit-TendError "), std::string::npos) << log;
  EXPECT_EQ(direct_.Run({"GET", limit.Key}), "text");
  EXPECT_EQ(direct_.Run({"ZCARD", leasesKey(limit.Key)}), "1") << "a failed script changes nothing";
  direct_.Run({"DEL", limit.Key, leasesKey(limit.Key), sizeKey(limit.Key)});
}

TEST_F(ReqLimitTest, UnreachableRedisRefusesEverything) {
  for (const char* pools : {"other=127.0.0.1:1", ""}) {
    zxbase::redis::InitRedisBySize(pools, 240s, 2s);
    const auto limit = util::ReqLimit::ForRoute(routeId(80), 3);
    testing::internal::CaptureStdout();
    Await(limit.Init());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(take(limit), "") << pools;
    EXPECT_FALSE(Await(limit.UnLimit("lease"))) << pools;
    EXPECT_TRUE(Await(limit.IsLimit())) << pools;
    Await(limit.Clear());
    EXPECT_FALSE(util::ResizeAll({std::make_shared<const util::ReqLimit>(limit)})) << pools;
    EXPECT_FALSE(util::TendAll({std::make_shared<const util::ReqLimit>(limit)}).has_value()) << pools;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("reqlimit-UnLimitError "), std::string::npos) << log;
  }
}

// Returns that race each other, of slots held beyond a size a reload made
// smaller, fill the list to Size, no more.
TEST_F(ReqLimitTest, SimultaneousReturnsStopAtSize) {
  constexpr int kReturners = 24;
  const auto limit = util::ReqLimit::ForRoute(routeId(85), 3);
  for (int round = 0; round < 20; ++round) {
    direct_.Run({"DEL", limit.Key, leasesKey(limit.Key)});
    direct_.Run({"SET", sizeKey(limit.Key), "3"});
    for (int t = 0; t < kReturners; ++t) {
      direct_.Run({"ZADD", leasesKey(limit.Key), "99999999999999", "lease" + std::to_string(t)});
    }
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kReturners; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < kReturners) std::this_thread::yield();
        EXPECT_TRUE(Await(limit.UnLimit("lease" + std::to_string(t))));
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(direct_.List(limit.Key), "1,1,1") << "round " << round;
  }
  direct_.Run({"DEL", limit.Key, sizeKey(limit.Key)});
}

// Many concurrent takers and returners in three processes: two children with
// six threads of their own I/O context each, this process with twelve
// coroutines on one context. An
// in-flight counter kept in Redis never exceeds Size, and once every slot is
// back the list holds exactly Size elements.
TEST_F(ReqLimitTest, ConcurrentProcessesNeverAdmitMoreThanSize) {
  constexpr std::int64_t kSize = 3;
  constexpr int kRounds = 150;
  const auto limit = util::ReqLimit::ForRoute(routeId(90), kSize);
  const std::string inFlight = limit.Key + ":inflight";
  const std::string overflow = limit.Key + ":overflow";
  const std::string admitted = limit.Key + ":admitted";
  direct_.Run({"DEL", inFlight, overflow, admitted});
  Await(limit.Init());

  // One admitted request: count it in, check the bound, count it out, return.
  auto holdSlot = [&](RedisDirect& d) {
    if (std::stoll(d.Run({"INCR", inFlight})) > kSize) d.Run({"INCR", overflow});
    d.Run({"INCR", admitted});
    d.Run({"DECR", inFlight});
  };

  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      zxbase::redis::InitRedisBySize("other=" + RedisAddr(), 240s, 2s);
      std::vector<std::thread> threads;
      std::atomic<int> unreturned = 0;
      for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
          RedisDirect d;
          Await([&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
              const std::string lease = util::NewLease();
              if (co_await limit.Limit(lease)) continue;
              holdSlot(d);
              if (!co_await limit.UnLimit(lease)) ++unreturned;
            }
          }());
        });
      }
      for (auto& t : threads) t.join();
      _exit(unreturned == 0 ? 0 : 2);
    }
    children.push_back(pid);
  }

  boost::asio::io_context io;
  std::atomic<int> done = 0;
  int unreturned = 0;
  for (int c = 0; c < 12; ++c) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          RedisDirect d;
          for (int i = 0; i < kRounds; ++i) {
            const std::string lease = util::NewLease();
            if (co_await limit.Limit(lease)) continue;
            holdSlot(d);
            if (!co_await limit.UnLimit(lease)) ++unreturned;
          }
          ++done;
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(done, 12);
  // A return that failed (a missed deadline) leaves its slot to the reaper,
  // which does not run here: the list below would be short by it.
  EXPECT_EQ(unreturned, 0) << "returns failed in this process";
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child " << pid;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << pid << ": 2 when returns failed there";
  }

  EXPECT_EQ(direct_.Run({"GET", overflow}), "(nil)") << "more than Size were admitted at once";
  EXPECT_GT(std::stoll(direct_.Run({"GET", admitted})), kSize);
  EXPECT_EQ(direct_.List(limit.Key), "1,1,1");
  EXPECT_EQ(direct_.Run({"ZCARD", leasesKey(limit.Key)}), "0");
  direct_.Run({"DEL", inFlight, overflow, admitted, limit.Key});
}

// A paused Redis: takes and returns fail at the deadline, the takes refuse
// their requests, and nothing is held back longer. When the server resumes it
// carries out the commands it had been sent; a take that refused its request
// gives its slot back, so the list is full again, never above Size.
TEST(ReqLimitFaults, PausedRedisLosesNoSlot) {
  PrivateRedis server;
  zxbase::redis::InitRedisBySize("other=" + server.Address(), 240s, 300ms);
  const auto limit = std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(routeId(200), 3));
  util::ReqLimit::InitAll({limit});

  using Clock = std::chrono::steady_clock;
  std::vector<std::string> steps;
  std::vector<Clock::duration> waits;
  std::int64_t most = 0;
  std::string after;
  std::string leases;
  testing::internal::CaptureStdout();
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto timed = [&](auto&& op) -> boost::asio::awaitable<bool> {
          const auto start = Clock::now();
          const bool refused = co_await op();
          waits.push_back(Clock::now() - start);
          co_return refused;
        };
        const std::string held = util::NewLease();
        steps.push_back(co_await limit->Limit(held) ? "refused" : "admitted");  // held across the pause
        server.Pause();
        for (int i = 0; i < 2; ++i) {
          steps.push_back(co_await timed([&] { return limit->Limit(util::NewLease()); }) ? "refused" : "admitted");
        }
        (void)co_await timed([&]() -> boost::asio::awaitable<bool> {
          co_return co_await limit->UnLimit(held);
        });
        boost::asio::steady_timer pause(io, 1s);
        co_await pause.async_wait(boost::asio::use_awaitable);
        server.Resume();
        // Back to normal within 2 s, never above Size on the way.
        RedisDirect direct(server.Address());
        for (int i = 0; i < 40; ++i) {
          boost::asio::steady_timer tick(io, 50ms);
          co_await tick.async_wait(boost::asio::use_awaitable);
          most = std::max<std::int64_t>(most, std::stoll(direct.Run({"LLEN", limit->Key})));
        }
        after = direct.List(limit->Key);
        leases = direct.Run({"ZCARD", leasesKey(limit->Key)});
        steps.push_back(co_await limit->Limit(util::NewLease()) ? "refused" : "admitted");
        io.stop();
      },
      boost::asio::detached);
  io.run();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(steps, (std::vector<std::string>{"admitted", "refused", "refused", "admitted"}));
  for (Clock::duration w : waits) {
    EXPECT_GE(w, 300ms);
    EXPECT_LT(w, 1300ms) << "nothing waits much beyond the deadline";
  }
  EXPECT_EQ(after, "1,1,1");
  EXPECT_EQ(leases, "0") << "the late takes' leases went with their slots";
  EXPECT_LE(most, 3);
  const std::string prefix = "redis " + server.Address() + ": no reply within the 300ms deadline; connection replaced";
  EXPECT_NE(log.find("redisutil-LPopError " + prefix), std::string::npos) << log;
  EXPECT_NE(log.find("reqlimit-UnLimitError " + prefix), std::string::npos) << log;
}

// A restarted Redis has lost the lists and leases: takes are refused,
// plainly, no request waits on it, and a return brings nothing back; the
// lists come back when they are tended.
TEST(ReqLimitFaults, RestartedRedisRefusesUntilTended) {
  PrivateRedis server;
  zxbase::redis::InitRedisBySize("other=" + server.Address(), 240s, 300ms);
  const auto limit = std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(routeId(210), 3));
  util::ReqLimit::InitAll({limit});
  testing::internal::CaptureStdout();
  boost::asio::io_context io;
  std::vector<std::string> steps;
  std::optional<std::vector<util::Tended>> tended;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const std::string held = util::NewLease();
        steps.push_back(co_await limit->Limit(held) ? "refused" : "admitted");
        server.Restart();
        // The connection the server dropped fails at most the next command.
        for (int i = 0; i < 3; ++i) steps.push_back(co_await limit->Limit(util::NewLease()) ? "refused" : "admitted");
        (void)co_await limit->UnLimit(held);  // its lease went with the data: nothing comes back
        steps.push_back(co_await limit->Limit(util::NewLease()) ? "refused" : "admitted");
        tended = util::TendAll({limit});
        steps.push_back(co_await limit->Limit(util::NewLease()) ? "refused" : "admitted");
        io.stop();
      },
      boost::asio::detached);
  const auto start = std::chrono::steady_clock::now();
  io.run();
  (void)testing::internal::GetCapturedStdout();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(steps, (std::vector<std::string>{"admitted", "refused", "refused", "refused", "refused", "admitted"}));
  ASSERT_TRUE(tended.has_value());
  ASSERT_EQ(tended->size(), 1u);
  EXPECT_TRUE(tended->front().filled);
  EXPECT_EQ(RedisDirect(server.Address()).Run({"GET", sizeKey(limit->Key)}), "3");
}

// Tending a list: lapsed leases give their slots back, live ones stay held,
// a list without a recorded size is made afresh, one above its size is cut
// back, one of a removed route is deleted with its leases; tending again
// changes nothing.
TEST_F(ReqLimitTest, TendAllReapsLapsedLeasesAndKeepsTheInvariant) {
  struct Case {
    std::string name;
    std::int64_t size;
    int live;           // leases that expire far ahead
    int lapsed;         // leases that expired
    int free;           // free elements before
    bool recorded;      // a size is recorded
    bool filled;        // expected: made afresh
    std::string list;   // expected LLEN after
  };
  const Case cases[] = {
      {"lapsed come back", 4, 1, 2, 1, true, false, "3"},
      {"live stay held", 3, 2, 0, 1, true, false, "1"},
      {"lost slots come back", 5, 1, 0, 1, true, false, "4"},
      {"above its size", 2, 1, 0, 4, true, false, "1"},
      {"no recorded size", 3, 1, 1, 0, false, true, "2"},
      {"removed route", 0, 1, 1, 2, true, false, "0"},
      {"removed route, record gone", 0, 0, 1, 1, false, false, "0"},
  };
  int n = 300;
  for (const Case& c : cases) {
    const auto limit = std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(routeId(++n), c.size));
    direct_.Run({"DEL", limit->Key, leasesKey(limit->Key), sizeKey(limit->Key)});
    if (c.recorded) direct_.Run({"SET", sizeKey(limit->Key), std::to_string(c.size)});
    for (int i = 0; i < c.free; ++i) direct_.Run({"RPUSH", limit->Key, "1"});
    for (int i = 0; i < c.live; ++i) direct_.Run({"ZADD", leasesKey(limit->Key), "99999999999999", "live" + std::to_string(i)});
    for (int i = 0; i < c.lapsed; ++i) direct_.Run({"ZADD", leasesKey(limit->Key), "1000", "lapsed" + std::to_string(i)});
    const auto tended = util::TendAll({limit});
    ASSERT_TRUE(tended.has_value()) << c.name;
    ASSERT_EQ(tended->size(), 1u);
    EXPECT_EQ(tended->front().filled, c.filled) << c.name;
    EXPECT_EQ(tended->front().reaped, c.lapsed) << c.name;
    EXPECT_EQ(direct_.Run({"LLEN", limit->Key}), c.list) << c.name;
    const std::int64_t leases = std::stoll(direct_.Run({"ZCARD", leasesKey(limit->Key)}));
    EXPECT_EQ(leases, c.size > 0 ? c.live : 0) << c.name;
    if (c.size > 0) {
      EXPECT_EQ(accounted(direct_, limit->Key), c.size) << c.name;
    }
    const auto again = util::TendAll({limit});
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->front().filled) << c.name;
    EXPECT_EQ(again->front().reaped, 0) << c.name;
    EXPECT_EQ(direct_.Run({"LLEN", limit->Key}), c.list) << c.name << ": tended twice";
    direct_.Run({"DEL", limit->Key, leasesKey(limit->Key), sizeKey(limit->Key)});
  }
}

// A held slot's lease is renewed while it is held, past its lease time, and
// given back with its slot; the renewal then ends, so the context runs out of
// work by itself.
TEST(HeldSlots, RenewedWhileHeldAndGivenBack) {
  PrivateRedis server;
  zxbase::redis::InitRedisBySize("other=" + server.Address(), 240s, 2s);
  util::SetLeaseTime(600ms);
  const auto limit = std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(routeId(400), 2));
  util::ReqLimit::InitAll({limit});
  RedisDirect direct(server.Address());
  std::string heldLeases;
  std::string lapsedWhileHeld;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::optional<util::HeldSlot> a = co_await util::HeldSlot::Take(limit);
        std::optional<util::HeldSlot> b = co_await util::HeldSlot::Take(limit);
        EXPECT_TRUE(a && b);
        EXPECT_FALSE(co_await util::HeldSlot::Take(limit)) << "both slots are held";
        boost::asio::steady_timer wait(io, 1500ms);  // over two lease times
        co_await wait.async_wait(boost::asio::use_awaitable);
        lapsedWhileHeld = direct.Run({"EVAL",
                                      "local t = redis.call('TIME') "
                                      "return redis.call('ZCOUNT', KEYS[1], '-inf', t[1] * 1000 + math.floor(t[2] / 1000))",
                                      "1", leasesKey(limit->Key)});
        heldLeases = direct.Run({"ZCARD", leasesKey(limit->Key)});
        co_await a->Return();
        co_await b->Return();
      },
      boost::asio::detached);
  const auto start = std::chrono::steady_clock::now();
  io.run();  // ends when the coroutine and the renewal have
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms + 1s);
  util::SetLeaseTime(30s);
  EXPECT_EQ(lapsedWhileHeld, "0") << "a renewed lease never lapses";
  EXPECT_EQ(heldLeases, "2");
  EXPECT_EQ(direct.List(limit->Key), "1,1");
  EXPECT_EQ(direct.Run({"ZCARD", leasesKey(limit->Key)}), "0");
}

// A return Redis refuses is tried again with back-off by the holder and goes
// through once Redis takes it; a slot whose holder stops renewing comes back
// when the reaper tends the list after its lease lapsed.
TEST(HeldSlots, FailedReturnIsRetriedAndLapsedLeasesAreReaped) {
  PrivateRedis server;
  zxbase::redis::InitRedisBySize("other=" + server.Address(), 240s, 2s);
  util::SetLeaseTime(600ms);
  const auto limit = std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(routeId(410), 2));
  util::ReqLimit::InitAll({limit});
  RedisDirect direct(server.Address());
  testing::internal::CaptureStdout();
  std::string whileRefused;
  std::string afterRetry;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::optional<util::HeldSlot> slot = co_await util::HeldSlot::Take(limit);
        EXPECT_TRUE(slot);
        direct.Run({"ACL", "SETUSER", "default", "-eval"});
        co_await slot->Return();  // refused: NOPERM
        whileRefused = direct.List(limit->Key);
        direct.Run({"ACL", "SETUSER", "default", "+eval"});
        boost::asio::steady_timer wait(io, 600ms);
        co_await wait.async_wait(boost::asio::use_awaitable);
        afterRetry = direct.List(limit->Key);
      },
      boost::asio::detached);
  io.run();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(whileRefused, "1");
  EXPECT_EQ(afterRetry, "1,1") << log;
  EXPECT_NE(log.find("reqlimit-UnLimitError NOPERM"), std::string::npos) << log;
  EXPECT_EQ(direct.Run({"ZCARD", leasesKey(limit->Key)}), "0");

  // A holder that dies: its lease is never renewed nor returned.
  EXPECT_NE(take(*limit), "");
  EXPECT_EQ(util::TendAll({limit})->front().reaped, 0) << "not yet lapsed";
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(util::TendAll({limit})->front().reaped, 1);
  EXPECT_EQ(direct.List(limit->Key), "1,1");
  util::SetLeaseTime(30s);
}

// Of several reapers sharing one Redis, one at a time holds the lock: per
// period, one of them reaps.
TEST(HeldSlots, OneReaperAtATime) {
  PrivateRedis server;
  zxbase::redis::InitRedisBySize("other=" + server.Address(), 240s, 2s);
  util::SetLeaseTime(600ms);  // a period of 200 ms
  std::atomic<int> reaps{0};
  std::atomic<int> atOnce{0};
  std::atomic<int> most{0};
  auto reap = [&] {
    most = std::max(most.load(), ++atOnce);
    ++reaps;
    std::this_thread::sleep_for(20ms);
    --atOnce;
  };
  const auto start = std::chrono::steady_clock::now();
  {
    const util::Reaper first(reap);
    const util::Reaper second(reap);
    const util::Reaper third(reap);
    std::this_thread::sleep_for(2s);
  }
  const auto periods = (std::chrono::steady_clock::now() - start) / 200ms;
  util::SetLeaseTime(30s);
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(reaps.load(), 3);
  EXPECT_LE(reaps.load(), periods + 2) << "more reaps than periods";
}

}  // namespace
