// Redis failover under load: two gateway processes whose slot lists live in
// a Redis master watched by three Sentinels (the Redis part of
// scripts/cluster) serve priced and free calls while the master is first
// switched over (SENTINEL FAILOVER) and then killed outright. Requests
// resume within the Redis deadline once the Sentinels have switched, no
// slot list goes above its size, every list plus its live leases comes back
// to its size within a lease period, and the balance drops by the price of
// each charged row.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "zxbase/redis/server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOkBody = R"({"error_code":0,"data":"ok"})";
constexpr auto kRedisDeadline = 1s;
constexpr auto kLeaseTime = 3s;
constexpr std::int64_t kPrice = 10;
// A call that takes longer waited for Redis (a priced call takes some 20 to
// 250 ms on a busy test machine).
constexpr auto kSlow = 500ms;
// Well above the callers of one route (3 per gateway), so that a refusal
// (1003) means a Redis failure, never a list run dry: around a failover,
// returns that reached only the old master leave their leases on the new
// one until they lapse, up to one slot per caller.
constexpr std::int64_t kPoolSize = 16;

std::string listKey(std::int64_t id) { return "reqLimit_velmora_" + std::to_string(id); }

// The Redis part of scripts/cluster, in a folder of this test alone.
class SentinelCluster {
 public:
  SentinelCluster() : dir_("/tmp/zx-sentinel-e2e-" + std::to_string(::getpid())) {
    script_ = RequireEnv("GATEWAY_SOURCE_DIR") + "/scripts/cluster";
    if (std::system(("bash " + script_ + " start " + dir_ + " redis >" + dir_ + ".yaml 2>" + dir_ + ".log").c_str()) !=
        0) {
      throw std::runtime_error("scripts/cluster could not start the Redis part; see " + dir_ + ".log");
    }
    std::ifstream env(dir_ + "/env");
    for (std::string line; std::getline(env, line);) {
      take(line, "export GATEWAY_SENTINEL_ADDRS=", sentinels_);
      take(line, "export GATEWAY_SENTINEL_MASTER=", master_);
    }
    std::ifstream yaml(dir_ + ".yaml");
    std::stringstream all;
    all << yaml.rdbuf();
    config_ = all.str();
    config_.erase(0, config_.find('\n') + 1);  // "databases:"
  }
  SentinelCluster(const SentinelCluster&) = delete;
  SentinelCluster& operator=(const SentinelCluster&) = delete;
  ~SentinelCluster() {
    (void)std::system(("bash " + script_ + " stop " + dir_ + " >/dev/null 2>&1; rm -rf " + dir_ + " " + dir_ +
                       ".yaml " + dir_ + ".log")
                          .c_str());
  }

  // The entries of the "databases" section that name the Sentinels.
  const std::string& Config() const { return config_; }
  const std::string& Sentinels() const { return sentinels_; }
  std::string FirstSentinel() const { return sentinels_.substr(0, sentinels_.find(',')); }

  // The master the first Sentinel names now, host:port.
  std::string Master() const {
    const std::string named =
        RedisDirect(FirstSentinel()).Run({"SENTINEL", "get-master-addr-by-name", master_});
    return named.find(',') == std::string::npos ? named : named.substr(0, named.find(',')) + ":" +
                                                             named.substr(named.find(',') + 1);
  }
  void Failover() const { RedisDirect(FirstSentinel()).Run({"SENTINEL", "FAILOVER", master_}); }
  // Whether `node` is a replica whose link to its master is up.
  static bool SyncedReplica(const std::string& node) {
    const std::string info = RedisDirect(node).Run({"INFO", "replication"});
    return info.find("role:slave") != std::string::npos && info.find("master_link_status:up") != std::string::npos;
  }
  void Kill(const std::string& node) const {
    const std::string port = node.substr(node.rfind(':') + 1);
    std::ifstream in(dir_ + "/redis/" + port + "/" + port + ".pid");
    pid_t pid = 0;
    in >> pid;
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) throw std::runtime_error("cannot kill the Redis server on " + node);
  }

 private:
  static void take(const std::string& line, const std::string& prefix, std::string& out) {
    if (line.rfind(prefix, 0) == 0) out = line.substr(prefix.size());
  }
  std::string dir_;
  std::string script_;
  std::string sentinels_;
  std::string master_;
  std::string config_;
};

// Waits up to `limit` for `done`; whether it came.
template <class F>
bool waitFor(F done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    try {
      if (done()) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One call as its caller saw it.
struct Made {
  Clock::time_point start;
  Clock::time_point end;
  bool priced = false;
  bool ok = false;
  std::string body;
};

class SentinelFailoverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new SentinelCluster(); }
  static void TearDownTestSuite() { delete cluster_; }

  std::string stores() const { return StoresYaml(db_, "127.0.0.1:1", "1s") + cluster_->Config(); }
  Gateway::Options options() const {
    Gateway::Options o;
    o.stores = stores();
    o.forwardDelay = "20ms";
    o.serverLines = "  slotLeaseTime: 3s\n";
    return o;
  }

  // Calls from `threads` threads per gateway, priced and free in turn, until stopped.
  void load(const std::vector<Gateway*>& gateways, int threads) {
    for (Gateway* gw : gateways) {
      for (int t = 0; t < threads; ++t) {
        callers_.emplace_back([this, port = gw->Port(), t] {
          for (int n = t; !stop_; ++n) {
            const bool priced = n % 2 == 0;
            Made c{Clock::now(), {}, priced, false, ""};
            try {
              c.body = Call(port, "GET", (priced ? priced_ : free_) + "?appid=" + appid_, signed_).body;
            } catch (const std::exception& e) {
              c.body = e.what();
            }
            c.end = Clock::now();
            c.ok = c.body == kOkBody;
            std::lock_guard lock(mu_);
            calls_.push_back(c);
          }
        });
      }
    }
  }
  void stopLoad() {
    stop_ = true;
    for (std::thread& t : callers_) t.join();
    callers_.clear();
  }

  // Free elements and live leases of a list on `node`, read together.
  static std::pair<std::int64_t, std::int64_t> count(const std::string& node, std::int64_t id) {
    const std::string both = RedisDirect(node).Run(
        {"EVAL",
         "local t = redis.call('TIME') local now = t[1] * 1000 + math.floor(t[2] / 1000) "
         "return redis.call('LLEN', KEYS[1]) .. ',' .. redis.call('ZCOUNT', KEYS[2], now, '+inf')",
         "2", listKey(id), "{" + listKey(id) + "}_leases"});
    return {std::stoll(both.substr(0, both.find(','))), std::stoll(both.substr(both.find(',') + 1))};
  }

  // Samples every list on the master of the moment, from a thread of its own:
  // the most free elements seen on any list.
  void watchLists() {
    watcher_ = std::thread([this] {
      while (!stopWatch_) {
        try {
          const std::string master = cluster_->Master();
          for (std::int64_t id : {pricedId_, freeId_}) {
            mostFree_ = std::max(mostFree_.load(), count(master, id).first);
          }
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  // What callers saw of a fault that began at `from`: failed calls, the time
  // from the first call that failed or waited past `slow` to the end of the
  // last such call, and the longest call, in milliseconds.
  struct Outage {
    int failed = 0;
    long windowMs = 0;
    long longestMs = 0;
    Clock::time_point lastFailureEnd{};
    std::string sample;
  };
  Outage seen(Clock::time_point from, Clock::time_point to, Clock::duration slow) {
    std::lock_guard lock(mu_);
    Outage s;
    Clock::time_point first = Clock::time_point::max(), last{};
    for (const Made& c : calls_) {
      // A call belongs to the fault that was under way when it ended.
      if (c.end < from || c.end >= to) continue;
      const auto took = c.end - c.start;
      s.longestMs = std::max<long>(s.longestMs, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
      if (!c.ok) {
        ++s.failed;
        s.lastFailureEnd = std::max(s.lastFailureEnd, c.end);
        if (s.sample.empty()) s.sample = c.body;
      }
      if (!c.ok || took > slow) {
        first = std::min(first, c.start);
        last = std::max(last, c.end);
      }
    }
    if (last > first) s.windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(last - first).count();
    return s;
  }

  static inline SentinelCluster* cluster_ = nullptr;
  Sql sql_;
  std::string db_ = TestDatabase(sql_);
  std::int64_t pricedId_ = UniqueId();
  std::int64_t freeId_ = UniqueId();
  std::string priced_ = "/failover/" + std::to_string(pricedId_);
  std::string free_ = "/failover/" + std::to_string(freeId_);
  std::string appid_ = AddAccount(sql_, "failover", "k", 10'000'000);
  Headers signed_ = Signed(appid_, "k");
  Backend backend_{[](const Seen&) { return Answer{200, {{"Content-Type", "application/json"}}, kOkBody}; }};
  std::mutex mu_;
  std::vector<Made> calls_;
  std::vector<std::thread> callers_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  std::atomic<bool> stopWatch_{false};
  std::atomic<std::int64_t> mostFree_{0};
};

TEST_F(SentinelFailoverTest, RequestsResumeAndSlotsAndMoneyHold) {
  AddRoute(sql_, db_, {pricedId_, priced_, backend_.Url(), kPrice, kPoolSize});
  AddRoute(sql_, db_, {freeId_, free_, backend_.Url(), 0, kPoolSize});
  Gateway a(db_, options());
  Gateway b(db_, options());
  watchLists();
  load({&a, &b}, 3);
  std::this_thread::sleep_for(1s);

  // A switch-over the Sentinels make on request: the old master becomes a replica.
  const std::string first = cluster_->Master();
  const auto switchStart = Clock::now();
  cluster_->Failover();
  ASSERT_TRUE(waitFor([&] { return cluster_->Master() != first; }, 10s));
  const auto switched = Clock::now();
  ASSERT_TRUE(waitFor([&] { return SentinelCluster::SyncedReplica(first); }, 30s)) << "old master never rejoined";
  std::this_thread::sleep_for(1s);

  // The master killed outright: the Sentinels judge it down and promote the replica.
  const std::string second = cluster_->Master();
  const auto killed = Clock::now();
  cluster_->Kill(second);
  ASSERT_TRUE(waitFor([&] { return cluster_->Master() != second; }, 20s));
  const auto promoted = Clock::now();
  std::this_thread::sleep_for(kRedisDeadline + 2s);
  const auto loadEnd = Clock::now();
  stopLoad();

  const Outage planned = seen(switchStart, killed, kSlow);
  const Outage crash = seen(killed, loadEnd, kSlow);
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("SENTINEL FAILOVER: switched after %ld ms; callers saw %d failed calls over %ld ms, longest call %ld ms%s%s\n",
              static_cast<long>(ms(switched - switchStart)), planned.failed, planned.windowMs, planned.longestMs,
              planned.sample.empty() ? "" : "; e.g. ", planned.sample.c_str());
  std::printf("master killed: promoted after %ld ms; callers saw %d failed calls over %ld ms, longest call %ld ms%s%s\n",
              static_cast<long>(ms(promoted - killed)), crash.failed, crash.windowMs, crash.longestMs,
              crash.sample.empty() ? "" : "; e.g. ", crash.sample.c_str());

  // Requests resume within the Redis deadline once the Sentinels have switched.
  for (const Outage* s : {&planned, &crash}) {
    const Clock::time_point resumedBy = (s == &planned ? switched : promoted) + kRedisDeadline + 500ms;
    EXPECT_LE(s->lastFailureEnd, resumedBy) << "failures went on " << ms(s->lastFailureEnd - resumedBy)
                                            << " ms past the deadline after the switch";
  }
  {
    // and the calls of the last second all went through
    const Outage after = seen(loadEnd - 1s, loadEnd, 1h);
    EXPECT_EQ(after.failed, 0) << after.sample;
  }

  // No list above its size; within a lease period (plus a reaper's) every
  // list plus its live leases is its size on the new master.
  const std::string master = cluster_->Master();
  for (std::int64_t id : {pricedId_, freeId_}) {
    SCOPED_TRACE(id);
    std::pair<std::int64_t, std::int64_t> last;
    EXPECT_TRUE(waitFor(
        [&] {
          last = count(master, id);
          return last.first + last.second == kPoolSize;
        },
        kLeaseTime + kLeaseTime / 3 + 1s))
        << "free " << last.first << " + live leases " << last.second << " != " << kPoolSize;
  }
  stopWatch_ = true;
  watcher_.join();
  EXPECT_LE(mostFree_.load(), kPoolSize);

  // Every charged row is one price off the balance, and one call answered.
  const auto rows = LogRows(sql_, appid_);
  std::int64_t charged = 0;
  for (const auto& row : rows) {
    if (row.at("error_code").value_or("") == "0") {
      ++charged;
      EXPECT_EQ(row.at("price").value_or(""), std::to_string(kPrice));
    }
  }
  std::int64_t pricedOk = 0;
  for (const Made& c : calls_) pricedOk += c.priced && c.ok;
  EXPECT_EQ(10'000'000 - Balance(sql_, appid_), kPrice * charged);
  EXPECT_EQ(charged, pricedOk);
  EXPECT_GT(pricedOk, 0);
  if (HasFailure()) {
    for (const Gateway* gw : {&a, &b}) {
      std::istringstream out(gw->Output());
      int shown = 0;
      for (std::string line; std::getline(out, line) && shown < 40;) {
        if (line.find("redis") != std::string::npos) std::printf("gateway %d: %s\n", gw->Port(), line.c_str()), ++shown;
      }
    }
  }
}

// A Sentinel list that names no master, or a malformed entry, ends start-up
// with status 1 and says why; --check reports the same.
TEST_F(SentinelFailoverTest, NoMasterNamedEndsStartUp) {
  AddRoute(sql_, db_, {pricedId_, priced_, backend_.Url(), kPrice, kPoolSize});
  const std::string mysqlOnly = StoresYaml(db_, "127.0.0.1:1", "1s");
  struct Case {
    std::string name;
    std::string sentinel;  // the entries under databases.sentinel.other
    std::vector<std::string> says;  // (the log file escapes quotes)
  } cases[] = {
      {"name no Sentinel knows",
       "      master: no_such_master\n      addresses: \"" + cluster_->Sentinels() + "\"\n",
       {"databases.sentinel.other: no Sentinel names a master", "no_such_master", "Sentinel " + cluster_->FirstSentinel()}},
      {"nothing listens", "      master: gateway\n      addresses: [\"127.0.0.1:1\"]\n",
       {"databases.sentinel.other: no Sentinel names a master", "Sentinel 127.0.0.1:1: dial tcp"}},
      {"no addresses", "      master: gateway\n", {"databases.sentinel.other: no Sentinel addresses"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = "server:\n  address: \"127.0.0.1:0\"\n" + mysqlOnly + "  sentinel:\n    other:\n" + c.sentinel;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
      const std::string dir = WorkingDirectory();
      std::ofstream(dir + "/etc/config.yaml") << config;
      std::ofstream(dir + "/zxlog/config.yaml") << "level: info\n";
      const Finished f = RunBinary(dir, args, 20);
      std::stringstream log;  // where start-up's fatal line goes
      log << std::ifstream(dir + "/zxlog/logfile.log").rdbuf();
      std::filesystem::remove_all(dir);
      const std::string all = f.out + f.err + log.str();
      EXPECT_EQ(f.status, 1) << all;
      for (const std::string& part : c.says) EXPECT_NE(all.find(part), std::string::npos) << part << " in " << all;
    }
  }
}

}  // namespace
}  // namespace e2e
