// The gateway on a 3-node Galera cluster (scripts/cluster, started once for
// this executable): one writer for every process whatever the order of its
// node list, billing retried when the cluster rolls it back, and the writer
// lost under load, killed or partitioned off, with nothing charged twice or
// without a reply that says so. Redis is the environment's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPrice = 7;
constexpr const char* kBody = R"({"error_code":0,"data":"paid"})";
constexpr const char* kUnknownPrefix =
    R"({"error_code":1007,"error_msg":"远端服务异常：扣费结果未知，记录号)";
constexpr int kNodes = 3;

enum class Fault { kKill, kPartition };

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

class GaleraTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* root = std::getenv("GATEWAY_SOURCE_DIR");
    if (root == nullptr) {
      startError_ = "GATEWAY_SOURCE_DIR (the source tree, set by ctest) is not set";
      return;
    }
    script_ = std::string(root) + "/scripts/cluster";
    dir_ = "/tmp/zx-galera-" + std::to_string(getpid());
    if (shell("bash " + script_ + " start " + dir_ + " galera >/dev/null 2>" + dir_ + ".log") != 0) {
      startError_ = "scripts/cluster could not start Galera; see " + dir_ + ".log";
      return;
    }
    std::ifstream in(dir_ + "/env");
    for (std::string line; std::getline(in, line);) {
      for (int n = 1; n <= kNodes; ++n) {
        const std::string key = "export GATEWAY_GALERA_NODE" + std::to_string(n) + "=";
        if (line.rfind(key, 0) == 0) nodes_[n - 1] = line.substr(key.size());
      }
    }
    for (const std::string& node : nodes_) {
      if (node.empty()) startError_ = "no node addresses in " + dir_ + "/env";
    }
  }
  static void TearDownTestSuite() {
    if (!script_.empty()) shell("bash " + script_ + " stop " + dir_ + " >/dev/null 2>&1");
    // The start's log and the nodes' own logs stay when the start failed.
    if (startError_.empty()) shell("rm -rf " + dir_ + " " + dir_ + ".log");
  }
  void SetUp() override {
    ASSERT_EQ(startError_, "");
    ASSERT_TRUE(allSynced()) << "the cluster did not come back whole";
  }

  // A connection to node `n` whose reads see what the cluster committed before them.
  static std::unique_ptr<Sql> reader(int n) {
    auto sql = std::make_unique<Sql>(nodes_[n]);
    sql->Exec("SET SESSION wsrep_sync_wait=1");
    return sql;
  }
  static std::string nodeDir(int n) { return dir_ + "/galera/" + std::to_string(n + 1); }
  static std::string status(int n, const std::string& name) {
    Sql sql(nodes_[n]);
    return sql.Scalar(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='" + name +
        "'");
  }
  static std::int64_t localCommits(int n) {
    return std::atoll(status(n, "WSREP_LOCAL_COMMITS").c_str());
  }
  static std::optional<std::string> tryStatus(int n, const std::string& name) {
    try {
      return status(n, name);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  static bool synced(int n) { return tryStatus(n, "WSREP_LOCAL_STATE") == "4"; }
  // Brings every node back (a killed one started again, an isolated one
  // reconnected) and waits until all are synced.
  static bool allSynced() {
    for (int n = 0; n < kNodes; ++n) {
      if (synced(n)) continue;
      if (running(n)) {
        Sql(nodes_[n]).Exec("SET GLOBAL wsrep_provider_options='gmcast.isolate=0'");
      } else {
        shell("mariadbd --defaults-file=" + dir_ + "/galera/" + std::to_string(n + 1) +
              ".cnf >/dev/null 2>&1 &");
      }
    }
    for (int i = 0; i < 1200; ++i) {
      bool all = true;
      for (int n = 0; n < kNodes && all; ++n) all = synced(n);
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static pid_t pid(int n) {
    std::ifstream in(nodeDir(n) + "/mysql.pid");
    pid_t p = 0;
    in >> p;
    return p;
  }
  static bool running(int n) { return pid(n) > 0 && ::kill(pid(n), 0) == 0; }
  static void kill9(int n) {
    const pid_t pid = GaleraTest::pid(n);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The databases section of a gateway that lists the nodes in `order`.
  static std::string stores(const std::string& db, const std::vector<int>& order) {
    std::string list;
    for (int n : order) list += (list.empty() ? "" : ",") + nodes_[n];
    return "databases:\n"
           "  redis: \"other=" +
           RequireEnv("GATEWAY_REDIS_ADDR") +
           "\"\n"
           "  mysql:\n"
           "    address: \"" +
           list +
           "\"\n"
           "    userName: \"" +
           RequireEnv("GATEWAY_MYSQL_USER") +
           "\"\n"
           "    passWord: \"" +
           RequireEnv("GATEWAY_MYSQL_PASSWORD") +
           "\"\n"
           "    dbName: " +
           db +
           "\n"
           "    maxOpenConns: 30\n"
           "    connectTimeout: 2s\n"
           "    queryTimeout: 5s\n";
  }
  static int nodeOf(const std::string& address) {
    for (int n = 0; n < kNodes; ++n) {
      if (nodes_[n] == address) return n;
    }
    return -1;
  }

  void failover(Fault fault);

  static inline std::string script_;
  static inline std::string dir_;
  static inline std::string nodes_[kNodes];
  static inline std::string startError_;
};

// The node a gateway writes through, by its watcher's last line; -1 for none.
int writerOf(const Gateway& gw, const std::string (&nodes)[kNodes]) {
  const std::string out = gw.Output();
  const std::string mark = "mysql cluster: writing through ";
  const std::size_t at = out.rfind(mark);
  // Not a request's error, which also says "no synced node" and may be logged
  // after a writer was named.
  const std::size_t none = out.rfind(": no synced node (was ");
  if (at == std::string::npos || (none != std::string::npos && none > at)) return -1;
  const std::size_t from = at + mark.size();
  const std::string address = out.substr(from, out.find(' ', from) - from);
  for (int n = 0; n < kNodes; ++n) {
    if (nodes[n] == address) return n;
  }
  return -1;
}

double metric(int adminPort, const std::string& series) {
  const double v = MetricSample(Call(adminPort, "GET", "/metrics").body, series);
  return v < 0 ? 0 : v;
}

// Two gateways over one cluster, with a priced route and an account.
struct Fleet {
  Fleet(Sql& sql, const std::string& db, const std::string& stores1, const std::string& stores2)
      : backend([](const Seen&) {
          return Answer{200, {}, kBody};
        }) {
    route = UniqueId();
    url = "/e2e/galera" + std::to_string(route);
    AddRoute(sql, db, {route, url, backend.Url(), kPrice, 200});
    appid = AddAccount(sql, "galera", "k", kStart);
    for (int i = 0; i < 2; ++i) {
      adminPorts[i] = FreePort();
      Gateway::Options options;
      options.stores = i == 0 ? stores1 : stores2;
      options.serverLines = "  adminAddress: \"127.0.0.1:" + std::to_string(adminPorts[i]) + "\"\n";
      gateways[i] = std::make_unique<Gateway>(db, options);
    }
  }
  static constexpr std::int64_t kStart = 1'000'000'000;
  Backend backend;
  std::int64_t route = 0;
  std::string url;
  std::string appid;
  int adminPorts[2] = {0, 0};
  std::unique_ptr<Gateway> gateways[2];
};

// One call as its caller saw it.
struct Attempt {
  std::string body;  // unique per call: the log row's param
  int status = 0;    // 0: no reply at all (error replies have their HTTP status too)
  std::string reply;
  Clock::time_point sent;
  Clock::time_point answered;
};

// Callers charging through both gateways until `stop`, two per gateway.
class Load {
 public:
  Load(Fleet& fleet, int callsPerCaller = 0) : fleet_(fleet) {
    for (int g = 0; g < 2; ++g) {
      for (int t = 0; t < 2; ++t) {
        threads_.emplace_back([this, g, t, callsPerCaller] {
          for (int n = 0; callsPerCaller > 0 ? n < callsPerCaller : !stop_; ++n) {
            Attempt c;
            c.body = "{\"call\":\"" + std::to_string(g) + "-" + std::to_string(t) + "-" +
                     std::to_string(n) + "\"}";
            c.sent = Clock::now();
            try {
              const Reply r = e2e::Call(fleet_.gateways[g]->Port(), "POST",
                                        fleet_.url + "?appid=" + fleet_.appid,
                                        Signed(fleet_.appid, "k"), c.body);
              c.status = r.status;
              c.reply = r.body;
            } catch (const std::exception&) {
            }
            c.answered = Clock::now();
            std::lock_guard lock(mu_);
            calls_.push_back(std::move(c));
          }
        });
      }
    }
  }
  ~Load() { Stop(); }
  const std::vector<Attempt>& Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return calls_;
  }

 private:
  Fleet& fleet_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Attempt> calls_;
  std::vector<std::thread> threads_;
};

// Every charged row answers to one call whose caller was told it was charged
// (its reply) or that nobody knows yet (the row's id); no call is charged
// twice; the balance fell by the price of each row; a call told it was not
// charged has no row. Returns the charged rows.
std::size_t checkCharges(Sql& sql, const Fleet& fleet, const std::vector<Attempt>& calls,
                         std::int64_t raised = 0) {
  std::map<std::string, const Attempt*> byBody;
  for (const Attempt& c : calls) byBody[c.body] = &c;
  std::set<std::string> charged;
  std::size_t rows = 0;
  for (const auto& row : LogRows(sql, fleet.appid)) {
    if (row.at("error_code") != "0") continue;
    ++rows;
    const std::string param = row.at("param").value_or("");
    auto it = byBody.find(param);
    EXPECT_NE(it, byBody.end()) << "a row for no call: " << param;
    if (it == byBody.end()) continue;
    EXPECT_TRUE(charged.insert(param).second) << "charged twice: " << param;
    const Attempt& c = *it->second;
    const bool told = c.reply == kBody;
    const bool unknown = c.reply == std::string(kUnknownPrefix) + row.at("id").value_or("") + "\"}";
    EXPECT_TRUE(told || unknown) << param << " charged, but its caller got " << c.status << " "
                                 << c.reply;
  }
  for (const Attempt& c : calls) {
    if (c.reply == kBody) {
      EXPECT_EQ(charged.count(c.body), 1u) << c.body << " answered as charged without a row";
    }
    if (c.reply.rfind(kUnknownPrefix, 0) == 0) {
      // The caller finds its charge by the row's id: there with its body, or not there at all.
      const std::string id =
          c.reply.substr(std::string(kUnknownPrefix).size(),
                         c.reply.size() - std::string(kUnknownPrefix).size() - 2);
      const auto found =
          sql.Rows("SELECT param FROM thirdparty.log WHERE error_code=0 AND id=" +
                   std::to_string(std::atoll(id.c_str())) + " AND appid=" + sql.Quote(fleet.appid));
      if (!found.empty()) {
        EXPECT_EQ(found.front().at("param"), c.body);
      }
    } else if (c.reply != kBody) {
      EXPECT_EQ(charged.count(c.body), 0u) << c.body << " charged, but its caller got " << c.reply;
    }
  }
  EXPECT_EQ(Balance(sql, fleet.appid),
            Fleet::kStart + raised - kPrice * static_cast<std::int64_t>(rows));
  return rows;
}

// Two processes whose lists name the nodes in opposite orders write through
// one node and lose no update; charges that the server rolls back for a
// deadlock (1213) are run again and counted.
TEST_F(GaleraTest, TwoProcessesChargeOneAccountThroughOneNode) {
  std::unique_ptr<Sql> reading = reader(0);
  Sql& sql = *reading;
  const std::string db = TestDatabase(sql);
  Fleet fleet(sql, db, stores(db, {0, 1, 2}), stores(db, {2, 1, 0}));
  int writer = -1;
  for (int i = 0; i < 500 && (writer < 0 || writerOf(*fleet.gateways[1], nodes_) != writer); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    writer = writerOf(*fleet.gateways[0], nodes_);
  }
  ASSERT_GE(writer, 0) << fleet.gateways[0]->Output();
  ASSERT_EQ(writerOf(*fleet.gateways[1], nodes_), writer) << fleet.gateways[1]->Output();
  sql.Exec("CREATE TABLE IF NOT EXISTS " + db + ".ballast (id INT PRIMARY KEY)");
  std::int64_t before[kNodes];
  for (int n = 0; n < kNodes; ++n) before[n] = localCommits(n);

  // Deadlocks on the writer: a transaction heavier than any charge holds the
  // gap at the end of thirdparty.log, so that a charge waits there holding
  // the account's row, then asks for that row. The server ends the lighter
  // of the two, the charge, with 1213; the heavy one then rolls back.
  std::atomic<bool> done{false};
  int deadlocks = 0;
  std::string deadlockerError;
  std::thread deadlocker([&] {
    try {
      Sql on(nodes_[writer]);
      for (int i = 0; i < 3 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        on.Exec("START TRANSACTION");
        on.Exec("INSERT INTO " + db + ".ballast SELECT seq FROM " + db + ".seq_1_to_200");
        const std::string last = on.Scalar("SELECT COALESCE(MAX(id), 0) FROM thirdparty.log");
        on.Exec("SELECT id FROM thirdparty.log WHERE id > " + last + " FOR UPDATE");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        try {
          on.Exec("UPDATE thirdparty.user SET amount=amount WHERE appid=" + on.Quote(fleet.appid));
          ++deadlocks;
        } catch (const std::exception&) {
        }
        on.Exec("ROLLBACK");
      }
    } catch (const std::exception& e) {
      deadlockerError = e.what();
    }
  });
  std::vector<Attempt> calls;
  {
    Load load(fleet, 40);
    calls = load.Stop();
  }
  done = true;
  deadlocker.join();
  EXPECT_EQ(deadlockerError, "");

  const std::size_t rows = checkCharges(sql, fleet, calls);
  EXPECT_EQ(rows, calls.size()) << "every call is charged, retried if need be";
  // Each row's surplus is one price below the row before it.
  std::optional<std::int64_t> last;
  for (const auto& row : LogRows(sql, fleet.appid)) {
    if (row.at("error_code") != "0") continue;
    const std::int64_t surplus = std::atoll(row.at("surplus").value_or("").c_str());
    if (last) {
      EXPECT_EQ(surplus, *last - kPrice) << "row " << row.at("id").value_or("");
    }
    last = surplus;
  }

  // Every charge committed on the writer, nothing on the other nodes.
  EXPECT_GE(localCommits(writer) - before[writer], static_cast<std::int64_t>(rows));
  for (int n = 0; n < kNodes; ++n) {
    if (n != writer) {
      EXPECT_EQ(localCommits(n) - before[n], 0) << "node " << n + 1;
    }
  }
  const double retries = metric(fleet.adminPorts[0], "gateway_billing_retries_total") +
                         metric(fleet.adminPorts[1], "gateway_billing_retries_total");
  EXPECT_GE(retries, 1) << deadlocks << " deadlocks made";
  std::printf(
      "galera one writer: %zu calls, %zu charged, %d deadlocks made, %.0f billing retries\n",
      calls.size(), rows, deadlocks, retries);
}

// Under load through two gateways, the writer is killed or partitioned off.
void GaleraTest::failover(Fault fault) {
  {
    std::unique_ptr<Sql> reading = reader(0);
    Sql& sql = *reading;
    const std::string db = TestDatabase(sql);
    Fleet fleet(sql, db, stores(db, {0, 1, 2}), stores(db, {1, 2, 0}));
    int writer = -1;
    for (int i = 0; i < 500 && (writer < 0 || writerOf(*fleet.gateways[1], nodes_) != writer);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      writer = writerOf(*fleet.gateways[0], nodes_);
    }
    ASSERT_GE(writer, 0) << fleet.gateways[0]->Output();
    const int survivor = (writer + 1) % kNodes;
    std::unique_ptr<Sql> afterReading = reader(survivor);
    Sql& after = *afterReading;

    // Which node each gateway says it writes through, watched every 10 ms:
    // the longest time they named different nodes.
    std::atomic<bool> watching{true};
    double split = 0;
    std::thread watcher([&] {
      std::optional<Clock::time_point> since;
      while (watching) {
        const int a = writerOf(*fleet.gateways[0], nodes_);
        const int b = writerOf(*fleet.gateways[1], nodes_);
        const auto now = Clock::now();
        if (a >= 0 && b >= 0 && a != b) {
          if (!since) since = now;
          split = std::max(split, std::chrono::duration<double>(now - *since).count());
        } else {
          since.reset();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });

    Load load(fleet);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::int64_t frozen = 0;
    const Clock::time_point faultAt = Clock::now();
    if (fault == Fault::kKill) {
      kill9(writer);
    } else {
      Sql(nodes_[writer]).Exec("SET GLOBAL wsrep_provider_options='gmcast.isolate=1'");
      for (int i = 0; i < 500 && tryStatus(writer, "WSREP_CLUSTER_STATUS") == "Primary"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_NE(tryStatus(writer, "WSREP_CLUSTER_STATUS"), "Primary");
      frozen = localCommits(writer);
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const std::vector<Attempt>& calls = load.Stop();
    watching = false;
    watcher.join();

    if (fault == Fault::kPartition) {
      EXPECT_EQ(tryStatus(writer, "WSREP_CLUSTER_STATUS"), "non-Primary");
      EXPECT_EQ(localCommits(writer), frozen) << "a non-primary node was written to";
    }
    for (int g = 0; g < 2; ++g) {
      const int now = writerOf(*fleet.gateways[g], nodes_);
      EXPECT_GE(now, 0) << fleet.gateways[g]->Output();
      EXPECT_NE(now, writer) << fleet.gateways[g]->Output();
    }
    const std::size_t rows = checkCharges(after, fleet, calls);

    // What the callers saw: the first call sent after the fault and charged,
    // per gateway, and the replies since the fault that were not charges.
    double resumed[2] = {-1, -1};
    int refused = 0, unknown = 0, none = 0;
    for (const Attempt& c : calls) {
      if (c.answered < faultAt) continue;
      const int g = c.body[9] - '0';  // {"call":"<g>-...
      if (c.reply == kBody) {
        const double s = std::chrono::duration<double>(c.answered - faultAt).count();
        if (c.sent >= faultAt && (resumed[g] < 0 || s < resumed[g])) resumed[g] = s;
      } else if (c.reply.rfind(kUnknownPrefix, 0) == 0) {
        ++unknown;
      } else if (c.status == 0) {
        ++none;
      } else {
        ++refused;
      }
    }
    EXPECT_GE(resumed[0], 0) << "gateway 1 never charged again";
    EXPECT_GE(resumed[1], 0) << "gateway 2 never charged again";
    std::printf(
        "galera %s: %zu calls, %zu charged; charging again after %.2f s and %.2f s; "
        "during it %d refused, %d unknown, %d unanswered; gateways named different writers for "
        "%.2f s\n",
        fault == Fault::kKill ? "writer killed" : "writer partitioned", calls.size(), rows,
        resumed[0], resumed[1], refused, unknown, none, split);
  }
}

TEST_F(GaleraTest, WriterKilledUnderLoad) { failover(Fault::kKill); }

TEST_F(GaleraTest, WriterPartitionedOffIsNeverWrittenTo) { failover(Fault::kPartition); }

}  // namespace
}  // namespace e2e
