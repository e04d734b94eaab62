// The Redis layer against a real Redis server (GATEWAY_REDIS_ADDR, started by
// scripts/services).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zxbase/redis/await.h"
#include "zxbase/redis/capture.h"
#include "zxbase/redis/redis.h"
#include "zxbase/redis/server.h"

namespace redis = zxbase::redis;
using zxbase::Value;
using namespace std::chrono_literals;

namespace {

// A key owned by this test process.
std::string uniqueKey(const std::string& name) {
  // The process id keeps two runs against one server apart: process 4711 asking for "push" gets
  // "redis_test:4711:push".
  return "redis_test:" + std::to_string(getpid()) + ":" + name;
}

// Each test gets a freshly built pool named "other" and, beside it, a plain connection of its own.
// Data planted or read through direct_ doesn't pass through the layer under test, so an error in
// that layer can't hide itself.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override { redis::InitRedisBySize("other=" + RedisAddr(), 240s, 2s); }
  RedisDirect direct_;
};

TEST_F(RedisTest, PushedValuesAreStoredAsJson) {
  const std::string key = uniqueKey("push");
  struct Case {
    Value value;
    std::string stored;
  };
  // Numbers keep their shortest form: the float 0.1f is stored as 0.1, not as the
  // 0.10000000149011612 that widening it to double would print. NaN has no JSON form; it is still
  // pushed, as an element without text, and the push counts as a success.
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
    auto lines = CaptureLines([&] { pushed = Await(redis::RPUSH("other", key, {c.value})); });
    EXPECT_TRUE(pushed) << c.stored;
    // LPOP both reads the element and empties the list, so the next case, and the three-value push
    // after the loop, start from an absent key.
    EXPECT_EQ(direct_.Run({"LPOP", key}), c.stored);
    EXPECT_TRUE(lines.empty());
  }
  // Several values go in one command, in order.
  EXPECT_TRUE(Await(redis::RPUSH("other", key, {int64_t{1}, std::string("x"), 2.5})));
  EXPECT_EQ(direct_.List(key), "1,\"x\",2.5");
  direct_.Run({"DEL", key});
}

TEST_F(RedisTest, PoppedElementsAreDecodedFromJson) {
  const std::string key = uniqueKey("pop");
  struct Case {
    std::string stored;
    Value value;
    bool logs;
  };
  // Every JSON number comes back as a double, whole ones too, so 18446744073709551615 (2^64 - 1)
  // is compared after rounding to 2^64. Arrays and objects are not taken apart: they come back as
  // their JSON text.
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
    // No case expects "unset", so the comparison can pass only if the pop assigned a value.
    Value popped = std::string("unset");
    auto lines = CaptureLines([&] { popped = Await(redis::LPOP("other", key)); });
    EXPECT_EQ(popped, c.value) << c.stored;
    // A stored null and an undecodable element both give an empty Value; the log line is the one
    // thing that tells them apart.
    EXPECT_EQ(lines.size(), c.logs ? 1u : 0u) << c.stored;
    if (c.logs && !lines.empty()) {
      EXPECT_TRUE(lines[0].starts_with("redis list element is not JSON: ")) << lines[0];
    }
  }
}

TEST_F(RedisTest, RoundTripOfTheLimiterSlot) {
  const std::string key = uniqueKey("slots");
  std::vector<std::string> results;
  auto lines = CaptureLines([&] {
    // The closure is a temporary that lives to the end of this full expression. Await finishes
    // within it, so the coroutine's captured references stay valid across its suspensions.
    results = Await([&]() -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      const std::vector<Value> one = {int64_t{1}};
      for (int i = 0; i < 3; ++i) out.push_back(co_await redis::RPUSH("other", key, one) ? "t" : "f");
      // Three pushes make the length 3; the pop returns 1, decoded as a double but printed as "1",
      // and leaves 2.
      out.push_back(std::to_string(co_await redis::LLEN("other", key)));
      out.push_back(zxbase::ToText(co_await redis::LPOP("other", key)));
      out.push_back(std::to_string(co_await redis::LLEN("other", key)));
      // True whatever number of keys was removed.
      const std::vector<Value> keys = {key, std::string(uniqueKey("never-set"))};
      out.push_back(co_await redis::Del("other", keys) ? "t" : "f");
      out.push_back(co_await redis::Del("other", keys) ? "t" : "f");
      // Both deletions are done by now, so an absent key must read as length 0 and pop as an empty
      // Value, without any log line.
      out.push_back(std::to_string(co_await redis::LLEN("other", key)));
      Value missing = co_await redis::LPOP("other", key);
      out.push_back(std::holds_alternative<std::monostate>(missing) ? "none" : "value");
      co_return out;
    }());
  });
  EXPECT_EQ(results, (std::vector<std::string>{"t", "t", "t", "3", "1", "2", "t", "t", "0", "none"}));
  EXPECT_TRUE(lines.empty());
}

// The id the server gives the connection this context's commands use.
boost::asio::awaitable<std::int64_t> connectionId() {
  std::vector<std::string> args{"CLIENT", "ID"};
  redis::Reply r = co_await redis::Command("other", "test", std::move(args));
  // A null reply means the command failed; -1 stands for that.
  co_return r ? r->integer : -1;
}

TEST_F(RedisTest, ErrorRepliesAreLoggedWithTheTag) {
  const std::string key = uniqueKey("text");
  direct_.Run({"SET", key, "x"});
  const std::string wrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
  // These start values are the opposite of what a failed call returns, so each check below proves
  // that its call wrote a result.
  Value popped = std::string("unset");
  int64_t length = -1;
  bool pushed = true, deleted = true;
  std::int64_t before = -1, after = -2;
  auto lines = CaptureLines([&] {
    // One coroutine makes all six calls, so they run on one context and the two connection ids can
    // be compared.
    Await([&]() -> boost::asio::awaitable<void> {
      before = co_await connectionId();
      popped = co_await redis::LPOP("other", key);
      length = co_await redis::LLEN("other", key);
      const std::vector<Value> one = {int64_t{1}};
      pushed = co_await redis::RPUSH("other", key, one);
      // An empty key list is not short-circuited: DEL goes out without keys and the server refuses
      // it, which gives the fourth log line.
      deleted = co_await redis::Del("other", std::vector<Value>());
      after = co_await connectionId();
    }());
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
  EXPECT_EQ(before, after) << "an error reply keeps the connection";
  direct_.Run({"DEL", key});
}

// Commands sent together get their replies in order; a failed one among them
// fails alone.
TEST_F(RedisTest, CommandsSentTogether) {
  const std::string list = uniqueKey("batch");
  const std::string text = uniqueKey("batch-text");
  direct_.Run({"SET", text, "x"});
  std::vector<redis::Reply> replies;
  auto lines = CaptureLines([&] {
    // The third command pushes to a string key and must fail. The leading DEL makes the list's
    // length predictable: two elements pushed, so both RPUSH and LLEN answer 2.
    std::vector<redis::Tagged> commands = {
        {redis::kDelTag, {"DEL", list}},
        {redis::kRPushTag, {"RPUSH", list, "1", "1"}},
        {redis::kRPushTag, {"RPUSH", text, "1"}},
        {redis::kLLenTag, {"LLEN", list}},
    };
    replies = Await(redis::Commands("other", std::move(commands)));
  });
  ASSERT_EQ(replies.size(), 4u);
  ASSERT_TRUE(replies[1] && replies[3]);
  EXPECT_EQ(replies[1]->integer, 2);
  // The failed command keeps its slot as a null reply, so later replies don't move up and index 3
  // is still LLEN's.
  EXPECT_EQ(replies[2], nullptr);
  EXPECT_EQ(replies[3]->integer, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("redisutil-RPUSHError WRONGTYPE")) << lines[0];
  direct_.Run({"DEL", list, text});
}

}  // namespace
