// The Redis connections against a real Redis server (GATEWAY_REDIS_ADDR,
// started by scripts/services): pipelining, failures and reconnection.
#include "zxbase/redis/redis.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zxbase/redis/capture.h"
#include "zxbase/redis/redis.h"
#include "zxbase/redis/server.h"

namespace asio = boost::asio;
namespace redis = zxbase::redis;
using zxbase::Value;
using namespace std::chrono_literals;

namespace {

std::string uniqueKey(const std::string& name) { return "redis_async_test:" + std::to_string(getpid()) + ":" + name; }

// Runs the coroutines made by `start` on one I/O context until all are done.
void runAll(const std::function<void(asio::io_context&)>& start) {
  asio::io_context io;
  start(io);
  io.run();
}

// A command on a connection of its own, to plant and inspect data.
std::string sync(const std::vector<std::string>& args) { return RedisDirect().Run(args); }

class RedisAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override { redis::InitRedisBySize("other=" + RedisAddr(), 240s, 2s); }
};

// Many coroutines on one context issue commands at once: every reply reaches
// the coroutine that asked, in the order each coroutine asked.
TEST_F(RedisAsyncTest, ConcurrentCommandsGetTheirOwnReplies) {
  constexpr int kCoroutines = 300;
  constexpr int kRounds = 5;
  int finished = 0;
  int mismatches = 0;
  runAll([&](asio::io_context& io) {
    for (int c = 0; c < kCoroutines; ++c) {
      asio::co_spawn(
          io,
          [&, c]() -> asio::awaitable<void> {
            const std::string key = uniqueKey("own" + std::to_string(c));
            for (int round = 0; round < kRounds; ++round) {
              std::vector<std::string> push{"RPUSH", key, std::to_string(c * 100 + round)};
              redis::Reply pushed = co_await redis::Command("other", "test-push", std::move(push));
              if (!pushed || pushed->integer != 1) ++mismatches;
              Value popped = co_await redis::LPOP("other", key);
              if (popped != Value{static_cast<double>(c * 100 + round)}) ++mismatches;
            }
            ++finished;
          },
          asio::detached);
    }
  });
  EXPECT_EQ(finished, kCoroutines);
  EXPECT_EQ(mismatches, 0);
}

// An error reply fails its own command only; the commands around it on the
// same connection are answered normally.
TEST_F(RedisAsyncTest, ErrorReplyFailsOnlyItsCommand) {
  const std::string text = uniqueKey("text");
  const std::string list = uniqueKey("list");
  sync({"SET", text, "plain"});
  sync({"RPUSH", list, "1", "2"});
  std::vector<Value> got;
  const auto lines = CaptureLines([&] {
    runAll([&](asio::io_context& io) {
      for (const std::string* key : {&list, &text, &list}) {
        asio::co_spawn(
            io, [&, key]() -> asio::awaitable<void> { got.push_back(co_await redis::LPOP("other", *key)); },
            asio::detached);
      }
    });
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Value{1.0});
  EXPECT_EQ(got[1], Value{});
  EXPECT_EQ(got[2], Value{2.0});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("redisutil-LPopError WRONGTYPE", 0), 0u) << lines[0];
  sync({"DEL", text, list});
}

// Failures give the failure value after the connect line and the tag line.
TEST_F(RedisAsyncTest, FailuresAreLogged) {
  struct Case {
    std::string pools;
    std::vector<std::string> lines;  // expected prefixes, in order
  };
  const Case cases[] = {
      {"other=127.0.0.1:1",
       {"redis addr [127.0.0.1:1] init error:[dial tcp 127.0.0.1:1: Connection refused]",
        "redisutil-LPopError dial tcp 127.0.0.1:1: Connection refused"}},
      {"other", {"redis addr [] init error:[missing address]", "redisutil-LPopError missing address"}},
      {"other=127.0.0.1", {"redis addr [127.0.0.1] init error:[dial tcp 127.0.0.1: missing port in address]"}},
      {"", {"redis pool \"other\" is not configured"}},  // the guard's lines, with the stack after it
  };
  for (const Case& c : cases) {
    redis::InitRedisBySize(c.pools, 240s, 2s);
    std::optional<Value> got;
    const auto lines = CaptureLines([&] {
      runAll([&](asio::io_context& io) {
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { got = co_await redis::LPOP("other", "k"); }, asio::detached);
      });
    });
    ASSERT_TRUE(got.has_value()) << c.pools;
    EXPECT_EQ(*got, Value{}) << c.pools;
    ASSERT_GE(lines.size(), c.lines.size()) << c.pools;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << c.pools << ": " << lines[i];
    }
  }
}

// The id the server gives the connection the commands of this context use.
asio::awaitable<std::int64_t> connectionId() {
  std::vector<std::string> args{"CLIENT", "ID"};
  redis::Reply r = co_await redis::Command("other", "test", std::move(args));
  co_return r ? r->integer : -1;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A connection the server drops fails what is in flight on it, and a later
// command opens a new one.
TEST_F(RedisAsyncTest, DroppedConnectionIsReplaced) {
  const std::string key = uniqueKey("dropped");
  std::int64_t before = -1;
  std::int64_t after = -1;
  std::vector<std::string> results;
  (void)CaptureLines([&] {
    runAll([&](asio::io_context& io) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            before = co_await connectionId();
            sync({"CLIENT", "KILL", "ID", std::to_string(before)});
            // The next commands may meet the closed connection once, never more.
            for (int i = 0; i < 3; ++i) {
              co_await pause(std::chrono::milliseconds(20));
              std::vector<std::string> push{"RPUSH", key, "1"};
              redis::Reply r = co_await redis::Command("other", "test", std::move(push));
              results.push_back(r ? "ok" : "failed");
            }
            after = co_await connectionId();
          },
          asio::detached);
    });
  });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1], "ok");
  EXPECT_EQ(results[2], "ok");
  EXPECT_GT(before, 0);
  EXPECT_GT(after, before);
  sync({"DEL", key});
}

// A connection unused for longer than the pool's idle time-out is replaced;
// one in use is kept.
TEST_F(RedisAsyncTest, IdleConnectionIsReplaced) {
  redis::InitRedisBySize("other=" + RedisAddr(), 1s, 2s);
  std::vector<std::int64_t> ids;
  runAll([&](asio::io_context& io) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          ids.push_back(co_await connectionId());
          co_await pause(std::chrono::milliseconds(300));
          ids.push_back(co_await connectionId());
          co_await pause(std::chrono::milliseconds(1200));
          ids.push_back(co_await connectionId());
        },
        asio::detached);
  });
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_GT(ids[2], ids[1]);
}

// A context destroyed while commands are in flight ends them without a
// completion and without touching freed memory.
TEST_F(RedisAsyncTest, ContextDestroyedWithCommandsInFlight) {
  int completed = 0;
  {
    asio::io_context io;
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            std::vector<std::string> ping{"PING"};
            (void)co_await redis::Command("other", "test", std::move(ping));
            ++completed;
          },
          asio::detached);
    }
    io.run_one();
  }
  EXPECT_LT(completed, 20);
}

}  // namespace
