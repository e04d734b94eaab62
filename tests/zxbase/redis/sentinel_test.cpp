// Pools that take their master from real Redis Sentinels: the Sentinels are
// asked in turn, a server named that is not a master is passed over (ROLE),
// a Sentinel list that names no master fails commands at their deadline,
// and a READONLY reply (also inside a script's error) makes the next command
// find the master anew.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zxbase/redis/await.h"
#include "zxbase/redis/capture.h"
#include "zxbase/redis/private_server.h"
#include "zxbase/redis/redis.h"
#include "zxbase/redis/sentinels.h"
#include "zxbase/redis/server.h"

namespace asio = boost::asio;
namespace redis = zxbase::redis;
using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 1000ms;
const std::string kMaster = kSentinelMaster;
using Cluster = SentinelCluster;

void usePool(const std::vector<std::string>& sentinels, const std::string& master = kMaster) {
  redis::InitRedisBySize("", 240s, kDeadline, {{"other", redis::Sentinels{master, sentinels}}});
}

std::string key(const std::string& name) { return "sentinel_test:" + std::to_string(getpid()) + ":" + name; }

asio::awaitable<std::string> run(std::vector<std::string> args) {
  redis::Reply reply = co_await redis::Command("other", "sentinel-test", std::move(args));
  co_return reply ? std::string(reply->type == REDIS_REPLY_ERROR ? "error" : "ok") : std::string("failed");
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

TEST(SentinelTest, MasterFoundPastUnreachableAndStaleSentinels) {
  Cluster c;
  // Port 1: nothing listens. The stale Sentinel names the replica, which ROLE shows up.
  usePool({"127.0.0.1:1", c.stale->Address(), c.right->Address()});
  const std::string k = key("found");
  EXPECT_EQ(Await(run({"SET", k, "1"})), "ok");
  EXPECT_EQ(RedisDirect(c.master.Address()).Run({"GET", k}), "1");

  usePool({"127.0.0.1:1", c.right->Address()});
  auto [named, why] = Await(redis::FindMaster("other"));
  ASSERT_TRUE(named.has_value()) << why;
  EXPECT_EQ(*named, c.master.Address());
}

// No usable master: commands fail at their deadline, saying why, and
// FindMaster (start-up, --check) names the reason.
TEST(SentinelTest, NoMasterFailsAtTheDeadline) {
  Cluster c;
  struct Case {
    std::string name;
    std::vector<std::string> sentinels;
    std::string master;
    std::string why;    // in the failure line
    bool named;         // FindMaster finds an address all the same
  } cases[] = {
      {"unknown name", {c.right->Address()}, "no_such_master", "names no master \"no_such_master\"", false},
      {"nothing listens", {"127.0.0.1:1"}, kMaster, "127.0.0.1:1", false},
      {"only an old master", {c.stale->Address()}, kMaster, "not a master (ROLE slave)", true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    usePool(t.sentinels, t.master);
    auto [named, why] = Await(redis::FindMaster("other"));
    EXPECT_EQ(named.has_value(), t.named) << why;
    std::string outcome;
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> lines = CaptureLines([&] { outcome = Await(run({"SET", key("none"), "1"})); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome, "failed");
    EXPECT_GE(took, kDeadline - 50ms);
    EXPECT_LT(took, kDeadline + 1s);
    EXPECT_NE(joined(lines).find("no master within the 1s deadline"), std::string::npos) << joined(lines);
    EXPECT_NE(joined(lines).find(t.why), std::string::npos) << joined(lines);
  }
}

// The master is demoted behind the gateway's back (its connection stays
// open): the write that meets READONLY fails, the next one goes to the new
// master, which the second Sentinel names.
// A write to the master, `write` once the replica has taken over from it
// unseen by the pool, and one more write; their outcomes.
asio::awaitable<std::vector<std::string>> writeAcrossDemotion(const PrivateRedis& master, const PrivateRedis& replica,
                                                              std::vector<std::string> write) {
  // Named: g++ 12 mishandles a braced list inside a co_await expression.
  std::vector<std::string> first{"SET", key("ro"), "1"};
  std::vector<std::string> last{"SET", key("ro"), "3"};
  std::vector<std::string> outcomes;
  outcomes.push_back(co_await run(std::move(first)));
  RedisDirect(replica.Address()).Run({"REPLICAOF", "NO", "ONE"});
  RedisDirect(master.Address()).Run({"REPLICAOF", "127.0.0.1", replica.Port()});
  outcomes.push_back(co_await run(std::move(write)));
  outcomes.push_back(co_await run(std::move(last)));
  co_return outcomes;
}

TEST(SentinelTest, ReadOnlyReplyFindsTheMasterAgain) {
  struct Case {
    std::string name;
    std::vector<std::string> write;
  } cases[] = {
      {"command", {"SET", key("ro"), "2"}},
      {"script", {"EVAL", "return redis.call('SET', KEYS[1], '2')", "1", key("ro")}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Cluster c;
    usePool({c.right->Address(), c.stale->Address()});
    std::vector<std::string> outcomes;
    const std::string lines =
        joined(CaptureLines([&] { outcomes = Await(writeAcrossDemotion(c.master, c.replica, t.write)); }));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "failed", "ok"})) << lines;
    EXPECT_NE(lines.find("READONLY"), std::string::npos) << lines;
    EXPECT_EQ(RedisDirect(c.replica.Address()).Run({"GET", key("ro")}), "3");
  }
}

}  // namespace
