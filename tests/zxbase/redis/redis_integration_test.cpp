// The Redis layer against a real Redis server (GATEWAY_REDIS_ADDR, started by
// scripts/services).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zxbase/redis/capture.h"
#include "zxbase/redis/redis.h"
#include "zxbase/redis/server.h"

namespace redis = zxbase::redis;
using zxbase::Value;

namespace {

// A key owned by this test process.
std::string uniqueKey(const std::string& name) {
  return "redis_test:" + std::to_string(getpid()) + ":" + name;
}

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override { redis::InitRedisBySize("other=" + RedisAddr(), 80, 10, 240); }
  RedisDirect direct_;
};

TEST_F(RedisTest, PushedValuesAreStoredAsJson) {
  const std::string key = uniqueKey("push");
  struct Case {
    Value value;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {int64_t{1}, "1"},
      {int64_t{-42}, "-42"},
      {1.5, "1.5"},
      {0.1f, "0.1"},
      {true, "true"},
      {Value{}, "null"},
      {std::string("a\"b\n"), "\"a\\\"b\\n\""},
      {std::numeric_limits<double>::quiet_NaN(), ""},
  };
  for (const Case& c : cases) {
    bool pushed = false;
    auto lines = CaptureLines([&] { pushed = redis::RPUSH("other", key, c.value); });
    EXPECT_TRUE(pushed) << c.stored;
    EXPECT_EQ(direct_.Run({"LPOP", key}), c.stored);
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(RedisTest, PoppedElementsAreDecodedFromJson) {
  const std::string key = uniqueKey("pop");
  struct Case {
    std::string stored;
    Value value;
    bool logs;
  };
  const std::vector<Case> cases = {
      {"1", 1.0, false},
      {"-3", -3.0, false},
      {"18446744073709551615", 18446744073709551615.0, false},
      {"2.5", 2.5, false},
      {"true", true, false},
      {"null", Value{}, false},
      {"\"text\"", std::string("text"), false},
      {"[1,\"a\"]", std::string("[1,\"a\"]"), false},
      {"{\"a\":1}", std::string("{\"a\":1}"), false},
      {"not json", Value{}, true},
      {"", Value{}, true},
  };
  for (const Case& c : cases) {
    direct_.Run({"RPUSH", key, c.stored});
    Value popped = std::string("unset");
    auto lines = CaptureLines([&] { popped = redis::LPOP("other", key); });
    EXPECT_EQ(popped, c.value) << c.stored;
    EXPECT_EQ(lines.size(), c.logs ? 1u : 0u) << c.stored;
    if (c.logs && !lines.empty()) {
      EXPECT_TRUE(lines[0].starts_with("redis list element is not JSON: ")) << lines[0];
    }
  }
}

TEST_F(RedisTest, RoundTripOfTheLimiterSlot) {
  const std::string key = uniqueKey("slots");
  const Value keys[] = {key, std::string(uniqueKey("never-set"))};
  std::vector<std::string> results;
  auto lines = CaptureLines([&] {
    for (int i = 0; i < 3; ++i)
      results.push_back(redis::RPUSH("other", key, int64_t{1}) ? "t" : "f");
    results.push_back(std::to_string(redis::LLEN("other", key)));
    results.push_back(zxbase::ToText(redis::LPOP("other", key)));
    results.push_back(std::to_string(redis::LLEN("other", key)));
    // True whatever number of keys was removed.
    results.push_back(redis::Del("other", keys) ? "t" : "f");
    results.push_back(redis::Del("other", keys) ? "t" : "f");
    results.push_back(std::to_string(redis::LLEN("other", key)));
    Value missing = redis::LPOP("other", key);
    results.push_back(std::holds_alternative<std::monostate>(missing) ? "none" : "value");
  });
  EXPECT_EQ(results,
            (std::vector<std::string>{"t", "t", "t", "3", "1", "2", "t", "t", "0", "none"}));
  EXPECT_TRUE(lines.empty());
}

TEST_F(RedisTest, ErrorRepliesAreLoggedWithTheTag) {
  const std::string key = uniqueKey("text");
  direct_.Run({"SET", key, "x"});
  const std::string wrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
  Value popped = std::string("unset");
  int64_t length = -1;
  bool pushed = true, deleted = true;
  auto lines = CaptureLines([&] {
    popped = redis::LPOP("other", key);
    length = redis::LLEN("other", key);
    pushed = redis::RPUSH("other", key, int64_t{1});
    deleted = redis::Del("other", std::span<const Value>{});
  });
  EXPECT_EQ(popped, Value{});
  EXPECT_EQ(length, 0);
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(deleted);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "redisutil-LPopError " + wrongType);
  EXPECT_EQ(lines[1], "redisutil-LLENError " + wrongType);
  EXPECT_EQ(lines[2], "redisutil-RPUSHError " + wrongType);
  EXPECT_EQ(lines[3], "redisutil-DELError ERR wrong number of arguments for 'del' command");
  EXPECT_EQ(redis::FindPool("other")->Idle(), 1u) << "an error reply keeps the connection";
  direct_.Run({"DEL", key});
}

TEST_F(RedisTest, BrokenConnectionIsDiscarded) {
  const std::string key = uniqueKey("broken");
  auto pool = redis::FindPool("other");
  std::string error, id;
  {
    auto conn = pool->Borrow(error);
    ASSERT_TRUE(conn) << error;
    id = RedisDirect::Reply(conn->get(), {"CLIENT", "ID"});
  }
  ASSERT_EQ(pool->Idle(), 1u);
  // The server ends the idle connection.
  EXPECT_EQ(direct_.Run({"CLIENT", "KILL", "ID", id}), "1");
  bool pushed = true;
  auto lines = CaptureLines([&] { pushed = redis::RPUSH("other", key, int64_t{1}); });
  EXPECT_FALSE(pushed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("redisutil-RPUSHError ")) << lines[0];
  EXPECT_EQ(pool->Open(), 0u);
  EXPECT_TRUE(redis::RPUSH("other", key, int64_t{1})) << "the next command connects anew";
  EXPECT_EQ(redis::LLEN("other", key), 1);
  direct_.Run({"DEL", key});
}

std::string clientId(const redis::Pool::Lease& lease) {
  return RedisDirect::Reply(lease.get(), {"CLIENT", "ID"});
}

TEST(RedisPool, IdleConnectionsAreReusedNewestFirst) {
  redis::Pool pool(RedisAddr(), 10, 2, std::chrono::seconds(240));
  std::string error;
  std::vector<std::string> ids;
  {
    auto a = pool.Borrow(error);
    auto b = pool.Borrow(error);
    auto c = pool.Borrow(error);
    ASSERT_TRUE(a && b && c) << error;
    ids = {clientId(*a), clientId(*b), clientId(*c)};
    EXPECT_EQ(pool.Open(), 3u);
    // Given back in the order a, b, c: a, the least recently used, is closed.
    a.reset();
    b.reset();
    c.reset();
  }
  EXPECT_EQ(pool.Open(), 2u);
  EXPECT_EQ(pool.Idle(), 2u);
  auto first = pool.Borrow(error);
  auto second = pool.Borrow(error);
  auto third = pool.Borrow(error);
  ASSERT_TRUE(first && second && third) << error;
  EXPECT_EQ(clientId(*first), ids[2]);
  EXPECT_EQ(clientId(*second), ids[1]);
  EXPECT_NE(clientId(*third), ids[0]) << "a closed connection is never lent again";
  EXPECT_EQ(pool.Open(), 3u);
}

TEST(RedisPool, IdleTimeOutClosesOldConnectionsOnBorrow) {
  using namespace std::chrono_literals;
  redis::Pool pool(RedisAddr(), 10, 10, 300ms);
  std::string error;
  std::string oldId, freshId;
  {
    auto old = pool.Borrow(error);
    ASSERT_TRUE(old) << error;
    oldId = clientId(*old);
  }
  std::this_thread::sleep_for(400ms);
  {
    auto fresh = pool.Borrow(error);  // returned within the time-out below
    ASSERT_TRUE(fresh) << error;
    freshId = clientId(*fresh);
    EXPECT_NE(freshId, oldId);
    EXPECT_EQ(pool.Open(), 1u) << "the timed-out connection was closed";
  }
  auto again = pool.Borrow(error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(clientId(*again), freshId);
}

TEST(RedisPool, ConcurrentCommandsShareThePool) {
  redis::InitRedisBySize("other=" + RedisAddr(), 80, 10, 240);
  const std::string key = uniqueKey("concurrent");
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) redis::RPUSH("other", key, int64_t{1});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(redis::LLEN("other", key), 800);
  auto pool = redis::FindPool("other");
  EXPECT_LE(pool->Open(), 16u);
  EXPECT_LE(pool->Idle(), 10u);
  const Value keys[] = {key};
  redis::Del("other", keys);
}

}  // namespace
