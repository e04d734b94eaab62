// The layer against a private MariaDB server that the test stops and starts
// again on the same port.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/private_services.h"
#include "testdb.h"
#include "zxbase/mysql/mysql.h"

namespace zxbase::mysql {
namespace {

using testing::Env;
using testing::LogCapture;
using testing::Sync;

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
    server_ = new testsupport::PrivateServices("mysql-restart");
    startError_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(startError_, ""); }

  static testsupport::PrivateServices* server_;
  static std::string startError_;
};

testsupport::PrivateServices* MysqlRestartTest::server_ = nullptr;
std::string MysqlRestartTest::startError_;

TEST_F(MysqlRestartTest, ServerDownThenBackUp) {
  testsupport::PrivateServices& server = *server_;
  const std::string address = server.MysqlAddress();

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
  testsupport::PrivateServices& server = *server_;
  const std::string address = server.MysqlAddress();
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
  testsupport::PrivateServices& server = *server_;
  Mysql db;
  configure(db, server.MysqlAddress());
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

TEST_F(MysqlRestartTest, PausedServerCallsEndAtTheirDeadline) {
  testsupport::PrivateServices& server = *server_;
  const std::string address = server.MysqlAddress();
  Mysql db;
  configure(db, address);
  db.QueryTimeout = std::chrono::seconds(1);
  db.ConnectTimeout = std::chrono::seconds(1);
  Sync(db.Init());
  ASSERT_GE(Sync(db.UpdateOrDeleteBySqlByTx(nullptr, "CREATE DATABASE IF NOT EXISTS faults")), 0);
  ASSERT_GE(Sync(db.UpdateOrDeleteBySqlByTx(
                nullptr, "CREATE TABLE IF NOT EXISTS faults.charges (appid VARCHAR(32))")),
            0);
  const std::string missed = "mysql " + address + ": no answer within 1s";
  {
    // On the idle connection, then on a new one whose greeting never comes.
    LogCapture log;
    ASSERT_TRUE(server.PauseMysql());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(answers(db));
    EXPECT_FALSE(answers(db));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
    ASSERT_TRUE(server.ResumeMysql());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{missed, missed}));
  }
  EXPECT_TRUE(answers(db));

  // A COMMIT that went out but whose answer never came may have taken effect.
  LogCapture log;
  auto body = [&](Tx& tx) -> boost::asio::awaitable<bool> {
    Args row{std::string("paused")};
    EXPECT_EQ(co_await db.UpdateOrDeleteBySqlByTx(&tx, "INSERT INTO faults.charges VALUES (?)",
                                                  row),
              1);
    EXPECT_TRUE(server.PauseMysql());
    co_return true;
  };
  EXPECT_FALSE(Sync(db.ExecTx("计费处理", body, "appid=paused amount=1")));
  ASSERT_TRUE(server.ResumeMysql());
  const auto resumed = std::chrono::steady_clock::now();
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"计费处理 提交事务错误 " + missed,
                                      "计费处理 commit outcome unknown appid=paused amount=1: " +
                                          missed}));
  // Normal service soon after the server is back; here the COMMIT, read
  // before the end of its link, did take effect.
  RowList rows;
  while (!(rows = Sync(db.SelectBySql("SELECT * FROM faults.charges"))) || rows->empty()) {
    if (std::chrono::steady_clock::now() - resumed > std::chrono::seconds(2)) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, std::chrono::seconds(2));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
}

}  // namespace
}  // namespace zxbase::mysql
