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
  EXPECT_FALSE(Await(limit.Limit()));
  EXPECT_FALSE(Await(limit.Limit()));
  EXPECT_FALSE(Await(limit.Limit()));
  EXPECT_TRUE(Await(limit.Limit())) << "a fourth request while three hold slots";
  Await(limit.UnLimit());
  EXPECT_EQ(direct_.List(limit.Key), "1");
  EXPECT_FALSE(Await(limit.Limit()));
  EXPECT_TRUE(Await(limit.Limit()));
}

TEST_F(ReqLimitTest, NoSlotsRefusesWithoutTouchingTheList) {
  for (std::int64_t size : {0, -1}) {
    const auto limit = util::ReqLimit::ForRoute(routeId(20), size);
    direct_.Run({"DEL", limit.Key});
    direct_.Run({"RPUSH", limit.Key, "1"});
    EXPECT_TRUE(Await(limit.Limit())) << size;
    Await(limit.UnLimit());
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
    direct_.Run({"DEL", limit.Key});
    direct_.Run({"RPUSH", limit.Key, c.element, "1"});
    EXPECT_EQ(Await(limit.Limit()), c.refused) << "element " << c.element;
    EXPECT_EQ(direct_.List(limit.Key), "1") << "element " << c.element << " is gone";
  }
  direct_.Run({"DEL", limit.Key});
  EXPECT_TRUE(Await(limit.Limit())) << "missing list";
}

TEST_F(ReqLimitTest, UnLimitNeverGrowsTheListBeyondSize) {
  struct Case {
    int before;
    std::string after;
  };
  const Case cases[] = {{0, "1"}, {1, "1,1"}, {2, "1,1"}, {3, "1,1,1"}};
  const auto limit = util::ReqLimit::ForRoute(routeId(40), 2);
  for (const Case& c : cases) {
    direct_.Run({"DEL", limit.Key});
    for (int i = 0; i < c.before; ++i) direct_.Run({"RPUSH", limit.Key, "1"});
    Await(limit.UnLimit());
    EXPECT_EQ(direct_.List(limit.Key), c.after) << c.before << " elements before";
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
  EXPECT_EQ(direct_.Run({"GET", large.Key + "_size"}), "4");
  EXPECT_FALSE(Await(small.Limit()));
  EXPECT_FALSE(Await(small.Limit()));
  Await(small.UnLimit());  // 2 elements left: below the recorded 4, though at small's own Size
  EXPECT_EQ(direct_.List(small.Key), "1,1,1");
  Await(large.UnLimit());
  Await(large.UnLimit());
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
      direct_.Run({"DEL", before->Key + "_size"});
      direct_.Run({"RPUSH", before->Key, "stale", "1"});
    } else {
      util::ReqLimit::InitAll({before});
    }
    for (int i = 0; i < c.taken; ++i) ASSERT_FALSE(Await(before->Limit())) << c.name;
    ASSERT_TRUE(util::ResizeAll({after})) << c.name;
    EXPECT_EQ(direct_.Run({"LLEN", after->Key}), c.resized) << c.name;
    ASSERT_TRUE(util::ResizeAll({after})) << c.name;
    EXPECT_EQ(direct_.Run({"LLEN", after->Key}), c.resized) << c.name << ": a second process applying it";
    for (int i = 0; i < c.taken; ++i) Await(before->UnLimit());  // the requests in flight end
    EXPECT_EQ(direct_.Run({"LLEN", after->Key}), c.returned) << c.name;
    EXPECT_EQ(direct_.Run({"LREM", after->Key, "0", "1"}), c.returned) << c.name << ": every element is \"1\"";
    EXPECT_EQ(direct_.Run({"GET", after->Key + "_size"}), std::to_string(std::max<std::int64_t>(c.to, 0))) << c.name;
    if (c.to <= 0) {
      EXPECT_GT(std::stoll(direct_.Run({"TTL", after->Key + "_size"})), 0) << c.name << ": kept a while";
    }
  }
}

TEST_F(ReqLimitTest, WrongTypeKeyIsLoggedAndLeftAlone) {
  const auto limit = util::ReqLimit::ForRoute(routeId(70), 2);
  direct_.Run({"SET", limit.Key, "text"});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(Await(limit.Limit()));
  Await(limit.UnLimit());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("redisutil-LPopError WRONGTYPE"), std::string::npos) << log;
  EXPECT_NE(log.find("reqlimit-UnLimitError "), std::string::npos) << log;
  EXPECT_EQ(direct_.Run({"GET", limit.Key}), "text");
  direct_.Run({"DEL", limit.Key});
}

TEST_F(ReqLimitTest, UnreachableRedisRefusesEverything) {
  for (const char* pools : {"other=127.0.0.1:1", ""}) {
    zxbase::redis::InitRedisBySize(pools, 240s, 2s);
    const auto limit = util::ReqLimit::ForRoute(routeId(80), 3);
    testing::internal::CaptureStdout();
    Await(limit.Init());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(Await(limit.Limit())) << pools;
    Await(limit.UnLimit());
    EXPECT_TRUE(Await(limit.IsLimit())) << pools;
    Await(limit.Clear());
    EXPECT_FALSE(util::ResizeAll({std::make_shared<const util::ReqLimit>(limit)})) << pools;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("reqlimit-UnLimitError "), std::string::npos) << log;
  }
}

// Returns that race each other on a list one short of Size (as after a reset
// by another process while requests were in flight) fill it to Size, no more.
TEST_F(ReqLimitTest, SimultaneousReturnsStopAtSize) {
  constexpr int kReturners = 24;
  const auto limit = util::ReqLimit::ForRoute(routeId(85), 3);
  for (int round = 0; round < 20; ++round) {
    direct_.Run({"DEL", limit.Key});
    direct_.Run({"RPUSH", limit.Key, "1", "1"});
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kReturners; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (ready < kReturners) std::this_thread::yield();
        Await(limit.UnLimit());
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(direct_.List(limit.Key), "1,1,1") << "round " << round;
  }
  direct_.Run({"DEL", limit.Key});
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
      for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
          RedisDirect d;
          Await([&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
              if (co_await limit.Limit()) continue;
              holdSlot(d);
              co_await limit.UnLimit();
            }
          }());
        });
      }
      for (auto& t : threads) t.join();
      _exit(0);
    }
    children.push_back(pid);
  }

  boost::asio::io_context io;
  std::atomic<int> done = 0;
  for (int c = 0; c < 12; ++c) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          RedisDirect d;
          for (int i = 0; i < kRounds; ++i) {
            if (co_await limit.Limit()) continue;
            holdSlot(d);
            co_await limit.UnLimit();
          }
          ++done;
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(done, 12);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  EXPECT_EQ(direct_.Run({"GET", overflow}), "(nil)") << "more than Size were admitted at once";
  EXPECT_GT(std::stoll(direct_.Run({"GET", admitted})), kSize);
  EXPECT_EQ(direct_.List(limit.Key), "1,1,1");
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
        steps.push_back(co_await limit->Limit() ? "refused" : "admitted");  // held across the pause
        server.Pause();
        for (int i = 0; i < 2; ++i) {
          steps.push_back(co_await timed([&] { return limit->Limit(); }) ? "refused" : "admitted");
        }
        (void)co_await timed([&]() -> boost::asio::awaitable<bool> {
          co_await limit->UnLimit();
          co_return false;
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
        steps.push_back(co_await limit->Limit() ? "refused" : "admitted");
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
  EXPECT_LE(most, 3);
  const std::string prefix = "redis " + server.Address() + ": no reply within the 300ms deadline; connection replaced";
  EXPECT_NE(log.find("redisutil-LPopError " + prefix), std::string::npos) << log;
  EXPECT_NE(log.find("reqlimit-UnLimitError " + prefix), std::string::npos) << log;
}

// A restarted Redis has lost the lists: takes are refused, plainly, and no
// request waits on it.
TEST(ReqLimitFaults, RestartedRedisRefuses) {
  PrivateRedis server;
  zxbase::redis::InitRedisBySize("other=" + server.Address(), 240s, 300ms);
  const auto limit = util::ReqLimit::ForRoute(routeId(210), 3);
  Await(limit.Init());
  testing::internal::CaptureStdout();
  boost::asio::io_context io;
  std::vector<std::string> steps;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        steps.push_back(co_await limit.Limit() ? "refused" : "admitted");
        server.Restart();
        // The connection the server dropped fails at most the next command.
        for (int i = 0; i < 3; ++i) steps.push_back(co_await limit.Limit() ? "refused" : "admitted");
        co_await limit.UnLimit();  // the list comes back with the one slot returned
        steps.push_back(co_await limit.Limit() ? "refused" : "admitted");
        io.stop();
      },
      boost::asio::detached);
  const auto start = std::chrono::steady_clock::now();
  io.run();
  (void)testing::internal::GetCapturedStdout();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(steps, (std::vector<std::string>{"admitted", "refused", "refused", "refused", "admitted"}));
}

}  // namespace
