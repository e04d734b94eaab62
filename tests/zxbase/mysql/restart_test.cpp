// The layer against a private MariaDB server that the test stops and starts
// again on the same port.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testdb.h"
#include "zxbase/mysql/mysql.h"

namespace zxbase::mysql {
namespace {

using testing::Env;
using testing::LogCapture;
using testing::Sync;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// A MariaDB server of this test alone, made by scripts/services in a folder
// of its own; stopped and removed with the object.
class PrivateServer {
 public:
  PrivateServer() : dir_("/tmp/zxmysql-restart-" + std::to_string(getpid())) {}
  ~PrivateServer() {
    if (!script_.empty()) shell("bash " + script_ + " stop " + dir_ + " >/dev/null 2>&1");
    shell("rm -rf " + dir_ + " " + dir_ + ".log");
  }

  // Starts the servers; "" when that worked, else why not.
  std::string Start() {
    const std::string root = Env("GATEWAY_SOURCE_DIR");
    if (root.empty()) return "GATEWAY_SOURCE_DIR (the source tree, set by ctest) is not set";
    script_ = root + "/scripts/services";
    if (shell("bash " + script_ + " start " + dir_ + " >/dev/null 2>" + dir_ + ".log") != 0) {
      return "scripts/services could not start a private server; see " + dir_ + ".log";
    }
    std::ifstream in(dir_ + "/env");
    for (std::string line; std::getline(in, line);) {
      const std::string key = "export GATEWAY_MYSQL_ADDR=";
      if (line.rfind(key, 0) == 0) address_ = line.substr(key.size());
    }
    return address_.empty() ? "no address in " + dir_ + "/env" : "";
  }

  const std::string& Address() const { return address_; }

  bool StopMysql() {
    pid_t pid = static_cast<pid_t>(std::atoi(readFile(dir_ + "/mysql.pid").c_str()));
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return false;
    for (int i = 0; i < 600 && kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return kill(pid, 0) != 0;
  }

  // Starts mariadbd again on its data and its old port.
  bool StartMysqlAgain() {
    const std::string port = address_.substr(address_.rfind(':') + 1);
    std::string cmd = "mariadbd --no-defaults";
    if (getuid() == 0) cmd += " --user=root";
    cmd += " --datadir=" + dir_ + "/mysql --bind-address=127.0.0.1 --port=" + port +
           " --socket=" + dir_ + "/mysql.sock --pid-file=" + dir_ +
           "/mysql.pid --log-error=" + dir_ +
           "/mysql.err --skip-name-resolve --max-allowed-packet=256M"
           " --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci"
           " >/dev/null 2>&1 &";
    if (shell(cmd) != 0) return false;
    for (int i = 0; i < 600; ++i) {
      if (shell("mariadb --no-defaults --socket=" + dir_ +
                "/mysql.sock -uroot -e 'select 1'"
                " >/dev/null 2>&1") == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

  std::string dir_;
  std::string script_;
  std::string address_;
};

Mysql* configure(Mysql& db, const std::string& address) {
  db.Address = address;
  db.UserName = Env("GATEWAY_MYSQL_USER").empty() ? "gateway" : Env("GATEWAY_MYSQL_USER");
  db.PassWord =
      Env("GATEWAY_MYSQL_PASSWORD").empty() ? "gateway-test" : Env("GATEWAY_MYSQL_PASSWORD");
  db.MaxOpenConns = 2;
  db.MaxIdleConns = 2;
  return &db;
}

bool answers(Mysql& db) {
  RowList rows = Sync(db.SelectBySql("SELECT ? AS one", {std::int64_t{1}}));
  return rows && rows->size() == 1 && ToInt64(rows->front().at("one")) == 1;
}

class MysqlRestartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PrivateServer;
    startError_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(startError_, ""); }

  static PrivateServer* server_;
  static std::string startError_;
};

PrivateServer* MysqlRestartTest::server_ = nullptr;
std::string MysqlRestartTest::startError_;

TEST_F(MysqlRestartTest, ServerDownThenBackUp) {
  PrivateServer& server = *server_;
  const std::string address = server.Address();

  Mysql db;
  configure(db, address);
  {
    LogCapture log;
    Sync(db.Init());
    EXPECT_TRUE(answers(db));
    // Two connections idle in the pool when the server goes away.
    EXPECT_TRUE(Sync(db.ExecTx("t", [&](Tx& tx) -> boost::asio::awaitable<bool> {
      RowList inTx = co_await db.SelectBySqlByTx(&tx, "SELECT 1");
      RowList outside = co_await db.SelectBySql("SELECT 1");
      co_return inTx.has_value() && outside.has_value();
    })));
    EXPECT_TRUE(log.Lines().empty());
  }

  ASSERT_TRUE(server.StopMysql());
  Mysql startedWhileDown;
  configure(startedWhileDown, address);
  {
    LogCapture log;
    Sync(startedWhileDown.Init());  // one line, and returns
    EXPECT_FALSE(Sync(db.SelectBySql("SELECT 1")).has_value());
    EXPECT_EQ(Sync(db.UpdateOrDeleteBySqlByTx(nullptr, "DO 1")), -1);
    EXPECT_FALSE(Sync(
        db.ExecTx("计费处理", [](Tx&) -> boost::asio::awaitable<bool> { co_return true; })));
    EXPECT_FALSE(Sync(startedWhileDown.SelectBySql("SELECT 1")).has_value());
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 6u);
    const std::string refused = "Error 2002: Can't connect to server on '127.0.0.1'";
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u}) {
      EXPECT_EQ(lines[i].rfind(refused, 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines[4].rfind("计费处理 获取事务错误 " + refused, 0), 0u) << lines[4];
  }

  ASSERT_TRUE(server.StartMysqlAgain());
  LogCapture log;
  EXPECT_TRUE(answers(db));
  EXPECT_TRUE(answers(startedWhileDown));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MysqlRestartTest, IdleConnectionsLostInARestartAreReplaced) {
  PrivateServer& server = *server_;
  const std::string address = server.Address();
  Mysql db;
  configure(db, address);
  Sync(db.Init());
  ASSERT_TRUE(answers(db));

  ASSERT_TRUE(server.StopMysql());
  ASSERT_TRUE(server.StartMysqlAgain());
  // The pooled connection died with the old server; nobody notices.
  LogCapture log;
  EXPECT_TRUE(answers(db));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MysqlRestartTest, RestartUnderLoad) {
  PrivateServer& server = *server_;
  Mysql db;
  configure(db, server.Address());
  db.MaxOpenConns = 4;
  Sync(db.Init());
  ASSERT_TRUE(answers(db));

  // Callers keep querying while the server goes away and comes back: each
  // call answers or fails with no list, and none hangs or crashes.
  std::atomic<bool> restarted{false};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::atomic<int>> answeredAfterRestart(6);
  std::vector<std::thread> callers;
  LogCapture log;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      while (!stop) {
        bool after = restarted;
        if (answers(db)) {
          answeredAfterRestart[i] += after ? 1 : 0;
        } else {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(server.StopMysql());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(server.StartMysqlAgain());
  restarted = true;
  auto allAnswered = [&] {
    for (auto& n : answeredAfterRestart) {
      if (n == 0) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!allAnswered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& t : callers) t.join();
  auto lines = log.Lines();

  EXPECT_GT(failures.load(), 0);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(failures.load()));  // one line per failure
  for (int i = 0; i < 6; ++i) EXPECT_GT(answeredAfterRestart[i].load(), 0) << "caller " << i;
}

}  // namespace
}  // namespace zxbase::mysql
