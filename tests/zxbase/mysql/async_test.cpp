/*
 * Checks the bridge that lets coroutines await calls on a Mysql handle. Each test builds a bridge
 * over the fixture's handle, spawns coroutines on a local io_context and runs it until no work is
 * left, after which the results they wrote through references are compared. The bridge, the
 * context and the result variables must therefore outlive that run.
 */
#include "zxbase/mysql/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testdb.h"

namespace zxbase::mysql {
namespace {

namespace asio = boost::asio;

// Registered while statics are initialised, because GoogleTest must know its environments before
// the tests run; it takes ownership of the object.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::DatabaseEnvironment);

class AsyncMysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::ServerConfigured());
    db_ = testing::Open(testing::TestDatabase(), 4, 4);
  }

  std::unique_ptr<Mysql> db_;
};

// Runs `task` on one I/O thread until it and everything it spawned are done;
// a failure escaping it fails the test.
void runOnIoThread(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  // Returns once the context has no work left, so failure is set by then if the task threw.
  io.run();
  EXPECT_FALSE(failure) << "a coroutine failed";
}

// Leaves out untouched when the query fails, so the caller's initial -1 shows up as a wrong
// result.
asio::awaitable<void> doubleOf(AsyncMysql& bridge, std::int64_t i, std::int64_t& out) {
  Args args{i};  // g++ 12 cannot compile a braced list inside a co_await expression
  RowList rows = co_await bridge.SelectBySql("SELECT ? * 2 AS n", std::move(args));
  if (rows && rows->size() == 1) out = ToInt64(rows->front().at("n"));
}

TEST_F(AsyncMysqlTest, ManyCoroutinesShareTheBoundedWorkers) {
  AsyncMysql bridge(*db_);
  constexpr int kCallers = 16;
  // Sized once and not grown afterwards: the coroutines hold references to its elements.
  std::vector<std::int64_t> got(kCallers, -1);
  asio::io_context io;
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(io, doubleOf(bridge, i, got[i]), asio::detached);
  }
  io.run();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], 2 * i);
}

asio::awaitable<void> tick(asio::io_context& io, std::vector<std::string>& order) {
  asio::steady_timer timer(io, std::chrono::milliseconds(20));
  co_await timer.async_wait(asio::use_awaitable);
  order.push_back("timer");
}

asio::awaitable<void> slowQuery(AsyncMysql& bridge, std::vector<std::string>& order) {
  RowList rows = co_await bridge.Query("SELECT SLEEP(1) AS s");
  order.push_back(rows ? "query" : "query failed");
}

TEST_F(AsyncMysqlTest, TheIoThreadKeepsRunningDuringAQuery) {
  AsyncMysql bridge(*db_);
  std::vector<std::string> order;
  asio::io_context io;
  // The query is spawned before the 20 ms timer and sleeps for a second. If it blocked the I/O
  // thread, the timer could only report after it, and the order would be reversed.
  asio::co_spawn(io, slowQuery(bridge, order), asio::detached);
  asio::co_spawn(io, tick(io, order), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "query"}));
}

asio::awaitable<void> transactionsAndFailures(AsyncMysql& bridge) {
  std::vector<std::string> fields{"tag"};
  Args values{std::string("plain")};
  auto [n, id] = co_await bridge.InsertBatch("async_rows", std::move(fields), std::move(values));
  EXPECT_EQ(n, 1);
  EXPECT_GT(id, 0);

  Mysql& db = bridge.Handle();
  bool committed = co_await bridge.ExecTx("计费处理", [&db](Tx& tx) {
    // The comparison is the callback's answer: exactly one inserted row asks for the commit.
    return db.UpdateOrDeleteBySqlByTx(&tx, "INSERT INTO async_rows (tag) VALUES (?)",
                                      {std::string("tx")}) == 1;
  });
  EXPECT_TRUE(committed);

  std::int64_t count = co_await bridge.Run([](Mysql& m) {
    RowList rows = m.SelectBySql("SELECT COUNT(*) AS n FROM async_rows");
    return rows ? ToInt64(rows->front().at("n")) : -1;
  });
  // One row from InsertBatch and one from the committed transaction.
  EXPECT_EQ(count, 2);

  // An exception from a callback reaches the awaiting coroutine.
  bool caught = false;
  try {
    co_await bridge.Run([](Mysql&) -> int { throw std::runtime_error("boom"); });
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "boom";
  }
  EXPECT_TRUE(caught);
}

TEST_F(AsyncMysqlTest, TransactionsInsertsAndFailures) {
  testing::MustExec(*db_,
                    "CREATE TABLE async_rows (id INT AUTO_INCREMENT PRIMARY KEY, "
                    "tag VARCHAR(16))");
  AsyncMysql bridge(*db_);
  asio::io_context io;
  runOnIoThread(io, transactionsAndFailures(bridge));
}

}  // namespace
}  // namespace zxbase::mysql
