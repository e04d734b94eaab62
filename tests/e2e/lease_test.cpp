// Slots under leases, against Redis servers of this test alone: a gateway
// killed while it holds slots, Redis cut off while requests hold slots, and
// Redis restarted from a data file that takes a while to load. Under each
// fault the lists come back to their pool size and never go above it: free
// elements plus leases never exceed it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "zxbase/redis/private_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOkBody = R"({"error_code":0,"data":"ok"})";

std::string key(std::int64_t id) { return "reqLimit_velmora_" + std::to_string(id); }
std::string leasesKey(std::int64_t id) { return "{" + key(id) + "}_leases"; }

// The slots of route `id` that a gateway's reaper logged as back, over all
// its lines: leases held on different I/O threads are renewed apart, and may
// lapse in different rounds of the reaper.
std::int64_t loggedReaped(const Gateway& gw, std::int64_t id) {
  std::ifstream out(gw.Dir() + "/output.log");  // every record once (the log file repeats them)
  const std::string mark = "slot leases lapsed: route " + std::to_string(id) + " got ";
  std::int64_t total = 0;
  for (std::string line; std::getline(out, line);) {
    const std::size_t at = line.find(mark);
    if (at != std::string::npos) total += std::stoll(line.substr(at + mark.size()));
  }
  return total;
}

// Free elements and leases of a route's list, read together.
struct Count {
  std::int64_t free = -1;
  std::int64_t leases = -1;
};
Count count(std::int64_t id, const std::string& redis) {
  const std::string both = RedisCommand(
      {"EVAL", "return redis.call('LLEN', KEYS[1]) .. ',' .. redis.call('ZCARD', KEYS[2])", "2", key(id), leasesKey(id)},
      redis);
  return {std::stoll(both.substr(0, both.find(','))), std::stoll(both.substr(both.find(',') + 1))};
}

// Watches a list from a thread of its own: the most free elements and the
// most free elements plus leases seen, and when the list was last seen at a
// given length.
class Watch {
 public:
  Watch(std::int64_t id, std::string redis) : id_(id), redis_(std::move(redis)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        try {
          const Count c = count(id_, redis_);
          mostFree_ = std::max<std::int64_t>(mostFree_, c.free);
          mostAccounted_ = std::max<std::int64_t>(mostAccounted_, c.free + c.leases);
        } catch (const std::exception&) {
          // the server is down for a moment
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Watch() {
    stop_ = true;
    thread_.join();
  }
  std::int64_t MostFree() const { return mostFree_; }
  std::int64_t MostAccounted() const { return mostAccounted_; }

 private:
  std::int64_t id_;
  std::string redis_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> mostFree_{0};
  std::atomic<std::int64_t> mostAccounted_{0};
  std::thread thread_;
};

// Waits up to `limit` for the list to hold `free` elements and `leases`
// leases; how long that took, or nothing.
std::optional<Clock::duration> awaitCount(std::int64_t id, const std::string& redis, std::int64_t free,
                                          std::int64_t leases, Clock::duration limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    try {
      const Count c = count(id, redis);
      if (c.free == free && c.leases == leases) return Clock::now() - start;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

class LeaseTest : public ::testing::Test {
 protected:
  std::int64_t addRoute(std::int64_t poolSize) {
    const std::int64_t id = UniqueId();
    AddRoute(sql_, db_, {id, "/lease/" + std::to_string(id), backend_.Url(), 0, poolSize});
    return id;
  }
  std::string target(std::int64_t id) const { return "/lease/" + std::to_string(id) + "?appid=" + appid_; }
  // `n` requests to the route from threads of their own; each gives its
  // reply's body, or the failure's text.
  void send(const Gateway& gw, std::int64_t id, int n, std::vector<std::future<std::string>>& out) {
    for (int i = 0; i < n; ++i) {
      out.push_back(std::async(std::launch::async, [this, port = gw.Port(), id] {
        try {
          return Call(port, "GET", target(id), signed_).body;
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      }));
    }
  }
  static Gateway::Options options(const std::string& redis, const std::string& forwardDelay,
                                  const std::string& leaseTime) {
    Gateway::Options o;
    o.redisAddr = redis;
    o.redisTimeout = "500ms";
    o.forwardDelay = forwardDelay;
    o.serverLines = "  slotLeaseTime: " + leaseTime + "\n";
    return o;
  }

  Sql sql_;
  std::string db_ = TestDatabase(sql_);
  std::string appid_ = AddAccount(sql_, "lease", "k", 1000);
  Headers signed_ = Signed(appid_, "k");
  Backend backend_{[](const Seen&) { return Answer{200, {{"Content-Type", "application/json"}}, kOkBody}; }};
};

// A gateway killed while it holds three slots: the other process's reaper
// gives them back once their leases lapse, within the lease time plus one
// reaper period, while the slot the other process holds stays held.
TEST_F(LeaseTest, SlotsOfAKilledGatewayComeBack) {
  PrivateRedis redis;
  const std::int64_t id = addRoute(5);
  const int admin = FreePort();
  Gateway::Options o = options(redis.Address(), "6s", "2s");
  Gateway doomed(db_, o);
  o.serverLines += "  adminAddress: \"127.0.0.1:" + std::to_string(admin) + "\"\n";
  Gateway survivor(db_, o);
  Watch watch(id, redis.Address());

  std::vector<std::future<std::string>> killed;
  std::vector<std::future<std::string>> held;
  send(doomed, id, 3, killed);
  send(survivor, id, 1, held);
  ASSERT_TRUE(awaitCount(id, redis.Address(), 1, 4, 5s)) << "four slots taken under leases";
  doomed.Signal(SIGKILL);
  const auto killedAt = Clock::now();
  const std::optional<Clock::duration> back = awaitCount(id, redis.Address(), 4, 1, 10s);
  ASSERT_TRUE(back.has_value()) << "the killed gateway's slots did not come back";
  const double seconds = std::chrono::duration<double>(Clock::now() - killedAt).count();
  std::printf("slots of the killed gateway back after %.2f s (lease time 2 s, reaper period 0.67 s)\n", seconds);
  EXPECT_LT(Clock::now() - killedAt, 2s + 667ms + 1s) << "later than the lease time plus one reaper period";
  for (auto& f : killed) EXPECT_NE(f.get(), kOkBody);
  EXPECT_EQ(held.front().get(), kOkBody) << "the survivor's request was served as usual";
  EXPECT_TRUE(awaitCount(id, redis.Address(), 5, 0, 3s)) << "every slot back";
  EXPECT_LE(watch.MostFree(), 5);
  EXPECT_LE(watch.MostAccounted(), 5);
  const std::string metrics = Call(admin, "GET", "/metrics").body;
  EXPECT_EQ(MetricSample(metrics, "gateway_slots_reaped_total{route=\"" + std::to_string(id) + "\"}"), 3) << metrics;
  EXPECT_EQ(loggedReaped(survivor, id), 3) << survivor.Output();
}

// Redis cut off for 3 s while three requests hold slots: they are served
// all the same, their returns fail and are tried again, their leases may
// lapse meanwhile; once Redis is back every slot is free again and the list
// was never above its size.
TEST_F(LeaseTest, RedisCutOffWhileSlotsAreHeld) {
  PrivateRedis redis;
  Relay relay(redis.Address());
  const std::int64_t id = addRoute(4);
  Gateway gw(db_, options("127.0.0.1:" + std::to_string(relay.Port()), "2s", "2s"));
  Watch watch(id, redis.Address());

  std::vector<std::future<std::string>> holders;
  send(gw, id, 3, holders);
  ASSERT_TRUE(awaitCount(id, redis.Address(), 1, 3, 5s));
  std::this_thread::sleep_for(300ms);
  relay.Down();
  const auto cut = Clock::now();
  std::vector<std::future<std::string>> refused;
  send(gw, id, 1, refused);
  EXPECT_NE(refused.front().get().find(R"("error_code":1003)"), std::string::npos);
  std::this_thread::sleep_until(cut + 3s);
  relay.Up();
  for (auto& f : holders) EXPECT_EQ(f.get(), kOkBody);
  const std::optional<Clock::duration> back = awaitCount(id, redis.Address(), 4, 0, 2s + 667ms + 3s);
  ASSERT_TRUE(back.has_value()) << gw.Output();
  std::printf("after a 3 s cut, every slot free again %.2f s after Redis came back\n",
              std::chrono::duration<double>(*back).count());
  EXPECT_LE(watch.MostFree(), 4);
  EXPECT_LE(watch.MostAccounted(), 4);
  // Whether a return falls inside the cut depends on timing; the retry of a
  // failed return is shown by HeldSlots.FailedReturnIsRetriedAndLapsedLeasesAreReaped.
  std::printf("a return failed during the cut: %s\n",
              gw.Output().find("reqlimit-UnLimitError") != std::string::npos ? "yes" : "no");
  EXPECT_EQ(Call(gw.Port(), "GET", target(id), signed_).body, kOkBody);
}

// A Redis server of this test with its data in a folder of its own.
class DiskRedis {
 public:
  DiskRedis() : port_(FreePort()), dir_(WorkingDirectory()) {}
  ~DiskRedis() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Starts the server on its port, loading the folder's data file; extra
  // arguments as redis-server takes them. Returns once it accepts connections.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"redis-server", "--port",     std::to_string(port_), "--bind", "127.0.0.1",
                                  "--save",       "",           "--appendonly",       "no",     "--dir",
                                  dir_,           "--loglevel", "warning"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      try {
        (void)RedisCommand({"INFO", "server"}, Address());
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    throw std::runtime_error("redis-server did not start on " + Address());
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

// Redis restarted from a data file without the slot lists that takes seconds
// to load (answering LOADING meanwhile): healing goes on trying until the
// load is done, then refills the lists; /readyz turns ready again.
TEST_F(LeaseTest, RedisRestartedWhileLoadingIsRefilled) {
  DiskRedis redis;
  redis.Start();
  RedisCommand({"EVAL", "for i = 1, 8000 do redis.call('SET', 'filler' .. i, 'x') end return 1", "0"},
               redis.Address());
  RedisCommand({"SAVE"}, redis.Address());  // the data file: fillers, no slot list

  const std::int64_t id = addRoute(3);
  const int admin = FreePort();
  Gateway::Options o = options(redis.Address(), "0s", "30s");
  o.serverLines += "  adminAddress: \"127.0.0.1:" + std::to_string(admin) + "\"\n";
  Gateway gw(db_, o);
  ASSERT_EQ(count(id, redis.Address()).free, 3);

  redis.Kill();
  redis.Start({"--key-load-delay", "50", "--loading-process-events-interval-bytes", "1024"});
  std::string loading = RedisCommand({"INFO", "persistence"}, redis.Address());
  ASSERT_NE(loading.find("loading:1"), std::string::npos) << "the data file loads too fast for this test";
  while (loading.find("loading:1") != std::string::npos) {
    std::this_thread::sleep_for(20ms);
    loading = RedisCommand({"INFO", "persistence"}, redis.Address());
  }
  const std::optional<Clock::duration> back = awaitCount(id, redis.Address(), 3, 0, 5s);
  ASSERT_TRUE(back.has_value()) << gw.Output();
  std::printf("lists refilled %.2f s after the data file was loaded\n", std::chrono::duration<double>(*back).count());
  // The line may follow the refill it reports by a moment.
  EXPECT_TRUE(gw.WaitForOutput("slot lists refilled: " + key(id))) << gw.Output();
  EXPECT_NE(gw.Output().find("LOADING"), std::string::npos) << "healing was tried while Redis loaded";
  EXPECT_EQ(Call(gw.Port(), "GET", target(id), signed_).body, kOkBody);
  std::string ready;
  for (int i = 0; i < 50 && ready != R"({"status":"ready"})"; ++i) {
    ready = Call(admin, "GET", "/readyz").body;
    if (ready != R"({"status":"ready"})") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ready, R"({"status":"ready"})");
}

}  // namespace
}  // namespace e2e
