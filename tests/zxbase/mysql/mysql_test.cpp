/*
 * Runs the coroutine MySQL client against a live server and checks what it returns, what it logs
 * and what state it leaves its connections in. Sync turns one awaitable into a plain result,
 * MustExec prepares tables, and LogCapture gathers the lines that failures write, so the place
 * where a capture is declared decides which calls it covers. Handles with a single connection are
 * opened where a test must see the same connection used again or replaced. The tests share one
 * database and mostly leave their tables behind, so a new test needs table names of its own.
 */
#include "zxbase/mysql/mysql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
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
using testing::LogCapture;
using testing::Sync;
using testing::MustExec;

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::DatabaseEnvironment);

// Names the kind beside the text in failure messages, since an integer 1 and a text "1" would
// otherwise print alike.
std::string describe(const Value& v) {
  // Indexed by the alternative that the value holds, so the names must keep the order of Value's
  // alternatives, with one name for each.
  static const char* const kinds[] = {"none", "bool", "int64", "float", "double", "text"};
  return std::string(kinds[v.index()]) + " " + ToText(v);
}

class MysqlTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use a null
  // db_ when the server is not configured.
  void SetUp() override {
    ASSERT_TRUE(testing::ServerConfigured());
    db_ = testing::Open(testing::TestDatabase());
  }

  std::unique_ptr<Mysql> db_;
};

struct TypeCase {
  const char* column;
  const char* sqlType;
  const char* literal;
  // Fixes the kind as well as the content: a DECIMAL is expected as text, a FLOAT as a float and
  // not as a double.
  Value want;
};

TEST_F(MysqlTest, ValuesByColumnType) {
  // The length is given because the literal contains zero bytes, at the first of which a plain
  // conversion would end.
  const std::string point("\0\0\0\0\x01\x01\0\0\0\0\0\0\0\0\0\xf0\x3f\0\0\0\0\0\0\0\x40", 25);
  // Integers arrive as int64 as long as they fit; the largest BIGINT UNSIGNED does not and arrives
  // as text. DECIMAL is text with its full scale, so 12.5 in DECIMAL(10,2) reads 12.50, and times
  // show as many decimals as the column declares. BINARY(4) pads two bytes with two zero bytes,
  // and the twelve bits 0001 00000010 fill the two bytes 01 and 02.
  const TypeCase cases[] = {
      {"c_tiny", "TINYINT", "-128", std::int64_t{-128}},
      {"c_utiny", "TINYINT UNSIGNED", "255", std::int64_t{255}},
      {"c_small", "SMALLINT", "-32768", std::int64_t{-32768}},
      {"c_medium", "MEDIUMINT UNSIGNED", "16777215", std::int64_t{16777215}},
      {"c_int", "INT", "-2147483648", std::int64_t{-2147483648LL}},
      {"c_uint", "INT UNSIGNED", "4294967295", std::int64_t{4294967295LL}},
      {"c_year", "YEAR", "2024", std::int64_t{2024}},
      {"c_big", "BIGINT", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"c_ubig", "BIGINT UNSIGNED", "9223372036854775807",
       std::numeric_limits<std::int64_t>::max()},
      {"c_ubig_high", "BIGINT UNSIGNED", "18446744073709551615",
       std::string("18446744073709551615")},
      {"c_float", "FLOAT", "1.5", 1.5f},
      {"c_float_tenth", "FLOAT", "0.1", 0.1f},
      {"c_double", "DOUBLE", "0.1", 0.1},
      {"c_decimal", "DECIMAL(10,2)", "12.5", std::string("12.50")},
      {"c_decimal_wide", "DECIMAL(30,10)", "-12345678901234567890.123",
       std::string("-12345678901234567890.1230000000")},
      {"c_char", "CHAR(10)", "'ab'", std::string("ab")},
      {"c_varchar", "VARCHAR(20)", "'中文😀'", std::string("中文😀")},
      {"c_text", "TEXT", "'some text'", std::string("some text")},
      {"c_binary", "BINARY(4)", "X'00FF'", std::string("\0\xff\0\0", 4)},
      {"c_varbinary", "VARBINARY(8)", "X'00FF10'", std::string("\0\xff\x10", 3)},
      {"c_blob", "BLOB", "X'DEADBEEF00'", std::string("\xde\xad\xbe\xef\0", 5)},
      {"c_enum", "ENUM('a','b')", "'b'", std::string("b")},
      {"c_set", "SET('x','y','z')", "'x,z'", std::string("x,z")},
      {"c_bit", "BIT(8)", "b'10100101'", std::string("\xa5")},
      {"c_bit12", "BIT(12)", "b'000100000010'", std::string("\x01\x02")},
      {"c_json", "JSON", "'{\"a\": 1}'", std::string("{\"a\": 1}")},
      {"c_point", "POINT", "ST_GeomFromText('POINT(1 2)')", point},
      {"c_date", "DATE", "'2024-02-29'", std::string("2024-02-29")},
      {"c_datetime", "DATETIME", "'2024-02-29 23:59:58'", std::string("2024-02-29 23:59:58")},
      {"c_datetime3", "DATETIME(3)", "'2024-02-29 23:59:58.12'",
       std::string("2024-02-29 23:59:58.120")},
      {"c_datetime6", "DATETIME(6)", "'2024-01-01 00:00:00'",
       std::string("2024-01-01 00:00:00.000000")},
      {"c_timestamp", "TIMESTAMP NULL", "'2024-01-02 03:04:05'",
       std::string("2024-01-02 03:04:05")},
      {"c_timestamp6", "TIMESTAMP(6) NULL", "'2024-01-02 03:04:05.000006'",
       std::string("2024-01-02 03:04:05.000006")},
      {"c_time", "TIME", "'-838:59:59'", std::string("-838:59:59")},
      {"c_time2", "TIME(2)", "'25:00:01.5'", std::string("25:00:01.50")},
  };
  std::string create = "CREATE TABLE value_types (id INT PRIMARY KEY";
  std::string names = "id";
  std::string literals = "1";
  // The three lists grow in the same order, so that each literal lands in its own column; a new
  // type needs only a row above with an unused column name.
  for (const auto& c : cases) {
    create += std::string(", ") + c.column + " " + c.sqlType;
    names += std::string(",") + c.column;
    literals += std::string(",") + c.literal;
  }
  MustExec(*db_, create + ")");
  MustExec(*db_, "INSERT INTO value_types (" + names + ") VALUES (" + literals + ")");
  // Names only the id, so the other columns take NULL. The TIMESTAMP columns are declared NULL for
  // this, since the server may otherwise give such a column a default of its own.
  MustExec(*db_, "INSERT INTO value_types (id) VALUES (2)");

  RowList rows = Sync(db_->SelectBySql("SELECT * FROM value_types ORDER BY id"));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  const Row& full = (*rows)[0];
  const Row& empty = (*rows)[1];
  // One more than the cases, for the id column.
  EXPECT_EQ(full.size(), std::size(cases) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sqlType);
    ASSERT_TRUE(full.contains(c.column));
    EXPECT_EQ(full.at(c.column), c.want) << describe(full.at(c.column));
    // NULL: the key is there, without a value
    ASSERT_TRUE(empty.contains(c.column));
    EXPECT_EQ(empty.at(c.column), Value{}) << describe(empty.at(c.column));
  }
  // A NULL still converts without an error, to an empty text and to 0.
  EXPECT_EQ(ToText(empty.at("c_int")), "");
  EXPECT_EQ(ToInt64(empty.at("c_int")), 0);
}

TEST_F(MysqlTest, ExpressionsAliasesAndDuplicateNames) {
  RowList rows = Sync(db_->SelectBySql("SELECT 1 AS a, 'x' AS a, 2.5 AS d, NULL AS n, ? + 1 AS p",
                                  {std::int64_t{41}}));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const Row& row = rows->front();
  // Five columns but four keys, because a row is keyed by column name and two columns are called
  // a.
  EXPECT_EQ(row.size(), 4u);
  EXPECT_EQ(row.at("a"), Value{std::string("x")});  // the later column wins
  // The server types the literal 2.5 as DECIMAL, which arrives as text.
  EXPECT_EQ(row.at("d"), Value{std::string("2.5")});
  EXPECT_EQ(row.at("n"), Value{});
  EXPECT_EQ(ToInt64(row.at("p")), 42);
}

// Callers tell the two apart by has_value: a query that matched nothing holds a list of size 0, a
// failed one holds no list at all.
TEST_F(MysqlTest, EmptyResultIsAnEmptyListAndFailureIsNoList) {
  MustExec(*db_, "CREATE TABLE empty_result (id INT)");
  RowList none = Sync(db_->Query("SELECT * FROM empty_result WHERE id = ?", {std::int64_t{1}}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Declared after the successful query, so the three lines expected below belong to the three
  // failing calls, in their order.
  LogCapture log;
  EXPECT_FALSE(Sync(db_->Query("SELECT * FROM no_such_table")).has_value());
  EXPECT_FALSE(Sync(db_->SelectBySql("SELEKT 1")).has_value());
  // Two placeholders and one argument: the count is compared before execution, and the message
  // carries no server error number.
  EXPECT_FALSE(Sync(db_->SelectBySql("SELECT ? + ?", {std::int64_t{1}})).has_value());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Error 1146 (42S02): Table '" + testing::TestDatabase() +
                          ".no_such_table' doesn't exist");
  EXPECT_EQ(lines[1].rfind("Error 1064 (42000): You have an error in your SQL syntax", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], "sql: expected 2 arguments, got 1");
}

TEST_F(MysqlTest, ParametersRoundTripTextAndIntegers) {
  MustExec(*db_, "CREATE TABLE params (id BIGINT, body LONGTEXT, raw LONGBLOB)");
  // Values longer than the first buffer, in rows between short ones, and one
  // of 8 MiB, the largest request body the gateway keeps.
  const std::vector<std::string> bodies = {"short", std::string(300000, 'x') + "中",
                                           std::string(8 << 20, 'y'), "", "tail 😀"};
  // Four bytes with a zero in the middle; the length keeps the part after the zero. The bytes are
  // not valid UTF-8 either, which the LONGBLOB column must not mind.
  std::string raw("a\0b\xff", 4);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The ids run from -2 to 2, so negative numbers and zero are bound as well.
    MustExec(*db_, "INSERT INTO params VALUES (?, ?, ?)",
             {std::int64_t(i) - 2, bodies[i], raw + std::to_string(i)});
  }
  // A sixth row with the smallest int64 as its id; the condition on body keeps it out of the first
  // query, and the second query finds it by that id.
  MustExec(*db_, "INSERT INTO params VALUES (?, ?, ?)",
           {std::numeric_limits<std::int64_t>::min(), std::string("min"), std::string()});

  RowList rows = Sync(db_->SelectBySql("SELECT * FROM params WHERE body <> ? ORDER BY id DESC",
                                  {std::string("min")}));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The rows come by descending id while bodies was inserted by ascending id: with five rows,
    // body 0 has id -2 and is the last row, at position 4.
    const Row& row = (*rows)[bodies.size() - 1 - i];
    EXPECT_EQ(row.at("id"), Value{std::int64_t(i) - 2});
    EXPECT_EQ(row.at("body"), Value{bodies[i]}) << "row " << i;
    EXPECT_EQ(row.at("raw"), Value{raw + std::to_string(i)});
  }
  RowList min = Sync(db_->SelectBySql("SELECT id FROM params WHERE id = ?",
                                 {std::numeric_limits<std::int64_t>::min()}));
  ASSERT_TRUE(min.has_value());
  ASSERT_EQ(min->size(), 1u);
}

TEST_F(MysqlTest, InsertBatch) {
  MustExec(*db_,
           "CREATE TABLE batch_log (id INT AUTO_INCREMENT PRIMARY KEY, appid VARCHAR(64), "
           "url TEXT, param TEXT, result TEXT, price BIGINT, surplus BIGINT, ip VARCHAR(64), "
           "create_time DATETIME)");
  const std::vector<std::string> fields = {"appid", "url",     "param", "result",
                                           "price", "surplus", "ip",    "create_time"};
  // Eight values in the order of fields. InsertBatch takes the values of all rows as one flat
  // list, so a row is just a run of eight.
  auto row = [](const std::string& appid) {
    return Args{appid,
                std::string("/u"),
                std::string("p"),
                std::string("r"),
                std::int64_t{5},
                std::int64_t{95},
                std::string("127.0.0.1"),
                std::string("2024-05-06 07:08:09")};
  };

  auto [count, id] = Sync(db_->InsertBatch("batch_log", fields, row("one")));
  EXPECT_EQ(count, 1);
  EXPECT_GT(id, 0);
  RowList stored = Sync(db_->SelectBySql("SELECT * FROM batch_log WHERE id = ?", {id}));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().at("appid"), Value{std::string("one")});
  EXPECT_EQ(stored->front().at("surplus"), Value{std::int64_t{95}});
  EXPECT_EQ(stored->front().at("create_time"), Value{std::string("2024-05-06 07:08:09")});

  Args two = row("two");
  Args three = row("three");
  // Sixteen values for eight fields, which make two groups and two rows in one statement.
  two.insert(two.end(), three.begin(), three.end());
  auto [count2, id2] = Sync(db_->InsertBatch("batch_log", fields, two));
  EXPECT_EQ(count2, 2);
  EXPECT_EQ(id2, id + 1);  // the id of the first row of the statement

  {
    // Nine values for eight fields: one group, nine arguments, refused.
    Args nine = row("nine");
    nine.push_back(std::string("extra"));
    LogCapture log;
    EXPECT_EQ(Sync(db_->InsertBatch("batch_log", fields, nine)), std::make_pair(-1L, -1L));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The log describes arguments instead of quoting them: texts by their length, integers as int.
    // The appid "nine" shows as 4 bytes and the timestamp as 19, so customer data stays out of the
    // log.
    EXPECT_EQ(lines[0],
              "[4 bytes 2 bytes 1 bytes 1 bytes int int 9 bytes 19 bytes 5 bytes] "
              "sql: expected 8 arguments, got 9");
  }
  {
    // No values: nothing after VALUES, which the server refuses.
    LogCapture log;
    EXPECT_EQ(Sync(db_->InsertBatch("batch_log", fields, {})), std::make_pair(-1L, -1L));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Error 1064 (42000): ", 0), 0u) << lines[0];
  }
  {
    LogCapture log;
    // With no fields there is no group size to divide the values by; the call must still end in
    // the usual pair of -1 and a single log line.
    EXPECT_EQ(Sync(db_->InsertBatch("batch_log", {}, row("x"))), std::make_pair(-1L, -1L));
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  RowList all = Sync(db_->SelectBySql("SELECT COUNT(*) AS n FROM batch_log"));
  ASSERT_TRUE(all.has_value());
  // One row from the first insert and two from the second; the refused calls added none.
  EXPECT_EQ(all->front().at("n"), Value{std::int64_t{3}});
}

TEST_F(MysqlTest, InsertWithoutAutoIncrementGivesIdZero) {
  MustExec(*db_, "CREATE TABLE plain_rows (appid VARCHAR(64), price BIGINT)");
  auto result =
      Sync(db_->InsertBatch("plain_rows", {"appid", "price"},
                       {std::string("a"), std::int64_t{1}, std::string("b"), std::int64_t{2}}));
  // Two rows were stored, and 0 says that the table generates no ids. It differs from the -1 that
  // reports a failure.
  EXPECT_EQ(result, std::make_pair(2L, 0L));
}

TEST_F(MysqlTest, AffectedRowsCountChangedRowsOnly) {
  MustExec(*db_, "CREATE TABLE balance (appid VARCHAR(64) PRIMARY KEY, amount BIGINT)");
  MustExec(*db_, "INSERT INTO balance VALUES ('acct', 100)");
  // Subtracting 0 matches the row but leaves it as it was, which counts as 0, just like an appid
  // that matches nothing. A caller that charges an account cannot tell these two apart by the
  // count alone.
  const std::string update = "update balance set amount=amount-? where appid=?";
  EXPECT_EQ(Sync(db_->UpdateOrDeleteBySqlByTx(nullptr, update, {std::int64_t{0}, std::string("acct")})),
            0);
  EXPECT_EQ(Sync(db_->UpdateOrDeleteBySqlByTx(nullptr, update, {std::int64_t{30}, std::string("acct")})),
            1);
  EXPECT_EQ(Sync(db_->UpdateOrDeleteBySqlByTx(nullptr, update, {std::int64_t{1}, std::string("none")})),
            0);
  ExecOutcome out = Sync(db_->ExecBySqlByTx(nullptr, update, {std::int64_t{20}, std::string("acct")}));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(out.error.empty());
  EXPECT_EQ(out.result->RowsAffected, 1);
  EXPECT_EQ(out.result->LastInsertId, 0);
  RowList rows = Sync(db_->SelectBySql("SELECT amount FROM balance"));
  ASSERT_TRUE(rows.has_value());
  // 100 less 30 less 20; the other two updates changed nothing.
  EXPECT_EQ(rows->front().at("amount"), Value{std::int64_t{50}});

  // A failed execution: -1 and two lines, the first with the arguments; a
  // statement the server cannot prepare: one line without them.
  LogCapture log;
  EXPECT_EQ(Sync(db_->UpdateOrDeleteBySqlByTx(nullptr, update, {std::int64_t{1}})), -1);
  EXPECT_EQ(Sync(db_->UpdateOrDeleteBySqlByTx(nullptr, "INSERT INTO balance VALUES (?, ?)",
                                         {std::string("acct"), std::int64_t{1}})),
            -1);
  ExecOutcome bad = Sync(db_->ExecBySqlByTx(nullptr, "update nowhere set a=1"));
  auto lines = log.Lines();
  // Two lines for the missing argument, two for the duplicate key and one for the table that does
  // not exist.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[int] sql: expected 2 arguments, got 1");
  EXPECT_EQ(lines[1], "sql: expected 2 arguments, got 1");
  const std::string duplicate = "Error 1062 (23000): Duplicate entry 'acct' for key 'PRIMARY'";
  EXPECT_EQ(lines[2], "[4 bytes int] " + duplicate);
  EXPECT_EQ(lines[3], duplicate);
  EXPECT_FALSE(bad.result.has_value());
  EXPECT_EQ(bad.error,
            "Error 1146 (42S02): Table '" + testing::TestDatabase() + ".nowhere' doesn't exist");
  EXPECT_EQ(lines[4], bad.error);
}

TEST_F(MysqlTest, ExecTxCommitRollbackAndThrow) {
  MustExec(*db_, "CREATE TABLE tx_rows (id INT AUTO_INCREMENT PRIMARY KEY, tag VARCHAR(16))");
  // Gives -1 when the query itself fails, so that a broken read is not taken for a transaction
  // that left no rows.
  auto count = [&](const std::string& tag) {
    RowList rows = Sync(db_->SelectBySql("SELECT id FROM tx_rows WHERE tag = ?", {tag}));
    return rows ? static_cast<int>(rows->size()) : -1;
  };
  // Shared by the three endings below. It checks that the row is visible inside the transaction,
  // so a later count of 0 shows that the row was undone and not that it was never inserted.
  auto insertIn = [&](Tx& tx, std::string tag) -> asio::awaitable<void> {
    std::vector<std::string> fields{"tag"};
    Args values{tag};
    auto [n, id] = co_await db_->InsertBatchByTx(&tx, "tx_rows", fields, values);
    EXPECT_EQ(n, 1);
    EXPECT_GT(id, 0);
    // the transaction sees its own row
    RowList inside =
        co_await db_->SelectBySqlByTx(&tx, "SELECT id FROM tx_rows WHERE tag = ?", values);
    EXPECT_TRUE(inside.has_value() && inside->size() == 1u);
  };

  LogCapture log;
  // The callback's answer decides the ending: true commits, false rolls back. An exception rolls
  // back too and is passed on to the caller of ExecTx.
  EXPECT_TRUE(Sync(db_->ExecTx("计费处理", [&](Tx& tx) -> asio::awaitable<bool> {
    co_await insertIn(tx, "commit");
    co_return true;
  })));
  EXPECT_FALSE(Sync(db_->ExecTx("计费处理", [&](Tx& tx) -> asio::awaitable<bool> {
    co_await insertIn(tx, "rollback");
    co_return false;
  })));
  EXPECT_THROW(Sync(db_->ExecTx("计费处理",
                                [&](Tx& tx) -> asio::awaitable<bool> {
                                  co_await insertIn(tx, "throw");
                                  throw std::runtime_error("callback failed");
                                })),
               std::runtime_error);
  EXPECT_TRUE(log.Lines().empty());  // none of this is a database failure

  EXPECT_EQ(count("commit"), 1);
  EXPECT_EQ(count("rollback"), 0);
  EXPECT_EQ(count("throw"), 0);
}

// A batch opens its transaction in the same round trip, runs its statements
// in order and stops at the first that fails; what it did is rolled back or
// committed with the transaction, and no argument can change its statements.
TEST_F(MysqlTest, BatchRunsItsStatementsInTheTransaction) {
  // With one connection, the reads after each transaction and the autocommit check at the end use
  // the connection on which the batches ran.
  auto one = testing::Open(testing::TestDatabase(), 1, 1);
  MustExec(*one, "CREATE TABLE batch_rows (id INT AUTO_INCREMENT PRIMARY KEY, tag VARCHAR(32), "
                 "body LONGBLOB)");
  // Texts that a literal must carry unchanged.
  const std::vector<std::string> bodies = {
      "it's", "back\\slash", std::string("nul\0byte", 8), "\xff\xfe not utf-8", "?", "'); DROP TABLE batch_rows; --",
      "中文 😀", ""};
  struct Case {
    std::string name;
    bool commit;
    bool fail;  // the second statement fails
  };
  const Case cases[] = {{"commit", true, false}, {"rollback", false, false}, {"fails", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BatchOutcome out;
    const TxEnd end = Sync(one->RunTx("t", [&](Tx& tx) -> asio::awaitable<bool> {
      std::vector<Statement> batch;
      for (const std::string& body : bodies) {
        batch.push_back({"INSERT INTO batch_rows (tag, body) VALUES (?, ?)", {c.name, body}});
      }
      // The extra statement goes second, behind the first insert. In the failing case one insert
      // has thus already succeeded, which shows that it is undone; in the others this statement
      // reports from inside whether a transaction is open.
      batch.insert(batch.begin() + 1,
                   {c.fail ? "INSERT INTO nowhere VALUES (?)" : "SELECT @@in_transaction AS open, ? AS n",
                    {std::int64_t{-7}}});
      out = co_await one->BatchByTx(tx, std::move(batch));
      // The failing case has commit set as well, so its rollback comes from the batch's error and
      // not from the case.
      co_return c.commit && out.error.empty();
    }));
    RowList rows = Sync(one->SelectBySql("SELECT id, body FROM batch_rows WHERE tag=? ORDER BY id",
                                         {c.name}));
    ASSERT_TRUE(rows.has_value());
    if (c.fail) {
      EXPECT_EQ(end, TxEnd::kRolledBack);
      ASSERT_EQ(out.results.size(), 1u);  // the first insert; nothing after the failure ran
      EXPECT_EQ(out.error, "Error 1146 (42S02): Table '" + testing::TestDatabase() +
                               ".nowhere' doesn't exist");
      const auto lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "[int] " + out.error);
      EXPECT_TRUE(rows->empty());
      continue;
    }
    EXPECT_TRUE(out.error.empty()) << out.error;
    EXPECT_TRUE(log.Lines().empty());
    ASSERT_EQ(out.results.size(), bodies.size() + 1);
    EXPECT_EQ(out.results[0].RowsAffected, 1);
    EXPECT_GT(out.results[0].LastInsertId, 0);
    ASSERT_EQ(out.results[1].rows.size(), 1u);
    // A batch delivers these numbers as text, whereas the same variable read through SelectBySql
    // at the end of the test is an int64.
    EXPECT_EQ(out.results[1].rows[0].at("open"), Value{std::string("1")});
    EXPECT_EQ(out.results[1].rows[0].at("n"), Value{std::string("-7")});
    if (!c.commit) {
      EXPECT_EQ(end, TxEnd::kRolledBack);
      EXPECT_TRUE(rows->empty());
      continue;
    }
    EXPECT_EQ(end, TxEnd::kCommitted);
    ASSERT_EQ(rows->size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ((*rows)[i].at("body"), Value{bodies[i]}) << i;
      // Skips the extra statement at position 1: body 0 belongs to result 0, and body 3 to result
      // 4.
      const std::size_t result = i == 0 ? 0 : i + 1;
      EXPECT_EQ((*rows)[i].at("id"), Value{out.results[result].LastInsertId});
    }
  }
  // The connection is back in autocommit, its table intact.
  RowList open = Sync(one->SelectBySql("SELECT @@in_transaction AS open FROM batch_rows LIMIT 1"));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->front().at("open"), Value{std::int64_t{0}});
}

TEST_F(MysqlTest, ThrowingTransactionLeavesNoOpenTransactionOnItsConnection) {
  auto one = testing::Open(testing::TestDatabase(), 1, 1);
  MustExec(*one, "CREATE TABLE tx_single (tag VARCHAR(16))");
  EXPECT_THROW(
      Sync(one->ExecTx("t",
                       [&](Tx& tx) -> asio::awaitable<bool> {
                         // The insert must succeed first, or the rollback after the throw would
                         // have nothing to undo.
                         Args lost{std::string("lost")};
                         EXPECT_EQ(co_await one->UpdateOrDeleteBySqlByTx(
                                       &tx, "INSERT INTO tx_single VALUES (?)", lost),
                                   1);
                         throw std::logic_error("stop");
                       })),
      std::logic_error);
  // The only connection is the one the transaction used: in autocommit again.
  EXPECT_EQ(Sync(one->UpdateOrDeleteBySqlByTx(nullptr, "INSERT INTO tx_single VALUES (?)",
                                         {std::string("kept")})),
            1);
  // Only the row inserted after the throw may be there; finding "lost" as well would mean that the
  // later statement had committed the abandoned transaction.
  RowList rows = Sync(one->SelectBySql("SELECT tag, @@in_transaction AS open FROM tx_single"));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("tag"), Value{std::string("kept")});
  EXPECT_EQ(rows->front().at("open"), Value{std::int64_t{0}});
}

TEST_F(MysqlTest, FailedCommitAndRollbackAreLoggedAndTheirConnectionDropped) {
  auto single = testing::Open(testing::TestDatabase(), 1, 1);
  struct Case {
    bool commit;
    // A prefix that ends inside the error number, because a lost link can surface as 2006 or as
    // 2013 depending on when the client notices it.
    std::string line;
  };
  // A commit that lost its link may have taken effect: that is logged too,
  // with what the caller gave for reconciling it.
  const Case cases[] = {{true, "计费处理 提交事务错误 Error 20"},
                        {false, "计费处理 事务回滚错误 Error 20"}};
  for (const auto& c : cases) {
    LogCapture log;
    auto body = [&](Tx& tx) -> asio::awaitable<bool> {
      // Asks the server for the id of the transaction's own connection, which the other handle
      // then kills. The statement succeeds, so the first thing to fail is the commit or the
      // rollback.
      RowList r = co_await single->SelectBySqlByTx(&tx, "SELECT CONNECTION_ID() AS id");
      // The server ends the transaction's connection under it.
      MustExec(*db_, "KILL " + (r ? ToText(r->front().at("id")) : std::string("0")));
      co_return c.commit;
    };
    // The last argument is the caller's text for reconciling. It shows up only in the second line
    // of a failed commit; a failed rollback leaves no such doubt and logs one line.
    EXPECT_FALSE(Sync(single->ExecTx("计费处理", body, "appid=a amount=5")));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.commit ? 2u : 1u);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    if (c.commit) {
      EXPECT_EQ(lines[1].rfind("计费处理 commit outcome unknown appid=a amount=5: Error 20", 0), 0u)
          << lines[1];
    }
    // The dead connection was not given back: the pool's only slot opens a new one.
    EXPECT_TRUE(Sync(single->SelectBySql("SELECT 1")).has_value());
  }
}

TEST_F(MysqlTest, SelectInBatches) {
  MustExec(*db_, "CREATE TABLE batches (id INT)");
  MustExec(*db_, "INSERT INTO batches VALUES (1),(2),(3),(4),(5)");
  const std::string q = "SELECT id FROM batches ORDER BY id";

  std::vector<std::vector<std::int64_t>> seen;
  // Builds a callback that records each batch it is handed and then gives the fixed answer, true
  // to go on reading or false to stop.
  auto collect = [&](bool answer) {
    return [&seen, answer](const Rows& rows) {
      auto& batch = seen.emplace_back();
      for (const Row& r : rows) batch.push_back(ToInt64(r.at("id")));
      return answer;
    };
  };
  RowList rows = Sync(db_->Select(2, collect(true), nullptr, q));
  ASSERT_TRUE(rows.has_value());
  // The rows went to the callback, so the returned list is empty; it is still a list, because
  // nothing failed.
  EXPECT_TRUE(rows->empty());
  // Five rows in batches of two: the last batch is short and is handed over all the same.
  EXPECT_EQ(seen, (std::vector<std::vector<std::int64_t>>{{1, 2}, {3, 4}, {5}}));

  // A refused batch stops the reading and is not handed over again.
  seen.clear();
  auto single = testing::Open(testing::TestDatabase(), 1, 1);
  rows = Sync(single->Select(2, collect(false), nullptr, q));
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(seen, (std::vector<std::vector<std::int64_t>>{{1, 2}}));
  // The unread rows were discarded: the one connection serves the next query.
  rows = Sync(single->SelectBySql(q));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 5u);
}

TEST_F(MysqlTest, RepeatedStatementsFollowTableChanges) {
  // One connection, so the repeated query text meets whatever that connection has kept about the
  // statement. Column names and types remembered from an earlier run would give wrong rows after
  // the table has changed.
  auto single = testing::Open(testing::TestDatabase(), 1, 1);
  MustExec(*single, "CREATE TABLE changing (a INT)");
  MustExec(*single, "INSERT INTO changing VALUES (1)");
  const std::string q = "SELECT * FROM changing";
  RowList before = Sync(single->SelectBySql(q));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->front().size(), 1u);

  MustExec(*single, "ALTER TABLE changing ADD COLUMN b VARCHAR(8) DEFAULT 'new'");
  RowList after = Sync(single->SelectBySql(q));
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().at("b"), Value{std::string("new")});

  MustExec(*single, "DROP TABLE changing");
  MustExec(*single, "CREATE TABLE changing (c DOUBLE)");
  MustExec(*single, "INSERT INTO changing VALUES (2.5)");
  LogCapture log;
  RowList recreated = Sync(single->SelectBySql(q));
  // Lines logged around the recreated table are not judged here, only the rows are.
  log.Lines();
  ASSERT_TRUE(recreated.has_value());
  ASSERT_EQ(recreated->size(), 1u);
  EXPECT_EQ(recreated->front().size(), 1u);
  EXPECT_EQ(recreated->front().at("c"), Value{2.5});

  // Same number of columns, other types.
  MustExec(*single, "DROP TABLE changing");
  MustExec(*single, "CREATE TABLE changing (c VARCHAR(8), d DATE)");
  MustExec(*single, "INSERT INTO changing VALUES ('t', '2024-01-02')");
  // Leaves one column, as the table with the DOUBLE had, so a check of the column count alone
  // would not notice that the type is now text.
  MustExec(*single, "ALTER TABLE changing DROP COLUMN d");
  RowList retyped = Sync(single->SelectBySql(q));
  ASSERT_TRUE(retyped.has_value());
  ASSERT_EQ(retyped->size(), 1u);
  EXPECT_EQ(retyped->front().at("c"), Value{std::string("t")});
}

TEST_F(MysqlTest, CallersWaitForAFreeConnection) {
  auto two = testing::Open(testing::TestDatabase(), 2, 2);
  // Opens once both transactions have read their connection id, which means that the pool is
  // exhausted when the third caller starts.
  std::latch holding(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each holder writes only its own element, and the test reads them after the threads are joined,
  // so no lock is needed.
  std::vector<std::int64_t> ids(2);
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&, i] {
      // Each holder on a context of its own, as on two I/O threads.
      EXPECT_TRUE(Sync(two->ExecTx("hold", [&](Tx& tx) -> asio::awaitable<bool> {
        RowList r = co_await two->SelectBySqlByTx(&tx, "SELECT CONNECTION_ID() AS id");
        ids[i] = r ? ToInt64(r->front().at("id")) : -1;
        holding.count_down();
        // Blocks the whole thread and not just the coroutine, which is harmless here because
        // nothing else runs on that context. It keeps the connection taken until release is set.
        released.wait();
        co_return true;
      })));
    });
  }
  holding.wait();
  auto waiting = std::async(std::launch::async,
                            [&] { return Sync(two->SelectBySql("SELECT CONNECTION_ID() AS id")); });
  // Both connections are taken: the third caller, on a third context, waits
  // instead of failing, and then takes over a connection of another one.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  RowList rows = waiting.get();
  for (auto& t : holders) t.join();
  ASSERT_TRUE(rows.has_value());
  std::int64_t id = ToInt64(rows->front().at("id"));
  // The id is that of a connection the holders used, so the waiting caller was handed an existing
  // one and the limit of two was kept.
  EXPECT_TRUE(id == ids[0] || id == ids[1]) << id;
}

asio::awaitable<void> connectionIdInto(Mysql& db, std::vector<std::string>& order,
                                       std::string name) {
  // The query only serves to need a connection; the name is recorded on completion, so order shows
  // who was served when.
  RowList r = co_await db.SelectBySql("SELECT CONNECTION_ID() AS id");
  order.push_back(r ? name : name + " failed");
}

TEST_F(MysqlTest, WaitingCallersAreServedInTheOrderTheyAsked) {
  auto single = testing::Open(testing::TestDatabase(), 1, 1);
  std::vector<std::string> order;
  asio::io_context io;
  // The first holds the only connection for a while; the others queue behind it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        RowList r = co_await single->SelectBySql("SELECT SLEEP(0.3) AS s");
        order.push_back(r ? "first" : "first failed");
      },
      asio::detached);
  // Coroutines spawned on one context start in the order of spawning, so this is also the order in
  // which they ask. The first query's 0.3 s leave all three time to queue.
  for (const char* name : {"second", "third", "fourth"}) {
    asio::co_spawn(io, connectionIdInto(*single, order, name), asio::detached);
  }
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

// Callers of one context asking the same read share executions; one who
// asks while an execution is in flight gets the next, which reads what was
// written before it asked; another read is not shared; and one whose
// deadline passes while it waits fails alone.
TEST_F(MysqlTest, SharedReadsServeEveryCallerARowReadAfterItAsked) {
  auto shared = testing::Open(testing::TestDatabase(), 4, 4, std::chrono::milliseconds(1500));
  MustExec(*db_, "CREATE TABLE shared_rows (n INT)");
  // The count shows whether the read saw the inserted row, NOW(6) stamps the execution so that
  // callers who shared one can be recognised, and SLEEP keeps it in flight. The sleep is an
  // argument, so callers with different sleeps ask different reads.
  const std::string read = "SELECT (SELECT COUNT(*) FROM shared_rows) AS n, NOW(6) AS at, SLEEP(?) AS s";
  struct Seen {
    std::string name;
    bool ok = false;
    std::string n, at;
  };
  std::map<std::string, Seen> by;
  asio::io_context io;
  // Waits, asks and files the outcome under the caller's name, so the names must differ.
  auto ask = [&](std::string name, double sleep, int afterMs) -> asio::awaitable<void> {
    asio::steady_timer pause(io, std::chrono::milliseconds(afterMs));
    co_await pause.async_wait(asio::use_awaitable);
    // Runs to completion on another handle before the read is asked for, so the row is certainly
    // written by then.
    if (name == "after insert") MustExec(*db_, "INSERT INTO shared_rows VALUES (1)");
    Args args{std::to_string(sleep)};
    RowList rows = co_await shared->SelectShared(read, std::move(args));
    Seen s{name, rows && rows->size() == 1, {}, {}};
    if (s.ok) {
      s.n = ToText(rows->front().at("n"));
      s.at = ToText(rows->front().at("at"));
    }
    by[name] = s;
  };
  LogCapture log;
  // "first" is sent at once (0 to 0.5 s). A row is inserted at 0.1 s, then
  // three callers ask: they share the next execution (0.5 s to 1 s), which
  // sees the row. Another read (other arguments) goes on its own.
  asio::co_spawn(io, ask("first", 0.5, 0), asio::detached);
  asio::co_spawn(io, ask("after insert", 0.5, 100), asio::detached);
  asio::co_spawn(io, ask("joined", 0.5, 200), asio::detached);
  asio::co_spawn(io, ask("joined too", 0.5, 200), asio::detached);
  asio::co_spawn(io, ask("other read", 0.05, 150), asio::detached);
  // "slow" runs 0 to 1.2 s; "slow waiter" asks at 0.1 s and waits for the
  // next one (1.2 s to 2.4 s), past its own deadline at 1.6 s: it alone fails.
  asio::co_spawn(io, ask("slow", 1.2, 0), asio::detached);
  asio::co_spawn(io, ask("slow waiter", 1.2, 100), asio::detached);
  io.run();
  ASSERT_EQ(by.size(), 7u);
  for (const char* name : {"first", "other read", "slow"}) EXPECT_TRUE(by[name].ok) << name;
  EXPECT_EQ(by["first"].n, "0");
  // Asked at 0.15 s, after the insert at 0.1 s, and not held back by the execution of "first" that
  // is still running.
  EXPECT_EQ(by["other read"].n, "1");
  // Different stamps show separate executions.
  EXPECT_NE(by["other read"].at, by["first"].at);
  for (const char* name : {"after insert", "joined", "joined too"}) {
    EXPECT_TRUE(by[name].ok) << name;
    EXPECT_EQ(by[name].n, "1") << name;
    EXPECT_EQ(by[name].at, by["joined"].at) << name;  // one execution
  }
  EXPECT_NE(by["joined"].at, by["first"].at);
  EXPECT_FALSE(by["slow waiter"].ok);
  const auto lines = log.Lines();
  // Only the caller that ran out of time logs a line; the execution it was waiting behind is
  // unaffected.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no answer within 1s500ms"), std::string::npos) << lines[0];
}

TEST_F(MysqlTest, ContextsTogetherStayWithinMaxOpenConns) {
  constexpr std::int64_t kMaxOpen = 3;
  // A database of this test alone, so that the server's count of its
  // connections is the count of the handle's.
  const std::string own = testing::TestDatabase() + "_bound";
  MustExec(*db_, "CREATE DATABASE IF NOT EXISTS " + own);
  auto bounded = testing::Open(own, kMaxOpen, kMaxOpen);
  // Opened without a database, so its own connection has no DB in the process list and does not
  // add to the count.
  auto observer = testing::Open("");
  const std::string count =
      "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = '" + own + "'";
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  // Three threads with four coroutines each want up to twelve connections at once, while the
  // handle may open three.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      // A context per thread, because the limit has to hold across contexts and not just within
      // one.
      asio::io_context io;
      for (int c = 0; c < 4; ++c) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              for (int i = 0; i < 5; ++i) {
                RowList r = co_await bounded->SelectBySql("SELECT SLEEP(0.02) AS s");
                if (r) ++answered;
              }
            },
            asio::detached);
      }
      io.run();
    });
  }
  std::int64_t most = 0;
  // Samples the server's own count while the load runs and keeps the highest. Only this thread
  // touches most until it is joined, so a plain integer is enough.
  std::thread watch([&] {
    while (!done) {
      RowList r = Sync(observer->SelectBySql(count));
      if (r && !r->empty()) most = std::max(most, ToInt64(r->front().at("n")));
    }
  });
  for (auto& t : threads) t.join();
  // Set after the workers are joined, so that the sampling covers the whole load.
  done = true;
  watch.join();
  EXPECT_EQ(answered.load(), 3 * 4 * 5);  // nobody failed for want of a connection
  // Shows that the sampling saw the connections at all; a count of 0 would satisfy the upper limit
  // without proving anything.
  EXPECT_GT(most, 0);
  EXPECT_LE(most, kMaxOpen);
  MustExec(*db_, "DROP DATABASE " + own);
}

TEST_F(MysqlTest, TheIoThreadKeepsRunningDuringAQuery) {
  std::vector<std::string> order;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        RowList rows = co_await db_->Query("SELECT SLEEP(1) AS s");
        order.push_back(rows ? "query" : "query failed");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        order.push_back("timer");
      },
      asio::detached);
  io.run();
  // The timer is due after 20 ms and the query after a second. The query was spawned first, so a
  // call that blocked the thread would put it ahead of the timer.
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "query"}));
}

TEST_F(MysqlTest, CallsPastTheirDeadlineFailAndTheirConnectionIsReplaced) {
  auto quick = testing::Open(testing::TestDatabase(), 1, 1, std::chrono::milliseconds(500));
  MustExec(*quick, "CREATE TABLE deadline_rows (tag VARCHAR(16))");
  // Remembers the connection in use before the first timeout, to compare it with the one that
  // serves the calls afterwards.
  RowList before = Sync(quick->SelectBySql("SELECT CONNECTION_ID() AS id"));
  ASSERT_TRUE(before.has_value());
  const std::string address = testing::Env("GATEWAY_MYSQL_ADDR");
  const std::string missed = "mysql " + address + ": no answer within 500ms";
  {
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Sync(quick->SelectBySql("SELECT SLEEP(5) AS s")).has_value());
    EXPECT_EQ(Sync(quick->UpdateOrDeleteBySqlByTx(
                  nullptr, "INSERT INTO deadline_rows SELECT ? FROM (SELECT SLEEP(5)) AS t",
                  {std::string("late")})),
              -1);
    // In a transaction the deadline holds per statement; the rollback on the
    // closed link fails and is logged as well.
    EXPECT_FALSE(Sync(quick->ExecTx("计费处理", [&](Tx& tx) -> asio::awaitable<bool> {
      RowList r = co_await quick->SelectBySqlByTx(&tx, "SELECT SLEEP(5) AS s");
      co_return r.has_value();
    })));
    // Three calls give up after half a second each, about 1.5 s together; waiting out even one of
    // the five-second sleeps would exceed the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    auto lines = log.Lines();
    // One line for the plain read, two for the insert, with and without its arguments, and two for
    // the transaction: the read inside it and the rollback.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], missed);
    EXPECT_EQ(lines[1], "[4 bytes] " + missed);
    EXPECT_EQ(lines[2], missed);
    EXPECT_EQ(lines[3], missed);
    EXPECT_EQ(lines[4], "计费处理 事务回滚错误 " + missed);
  }
  // Each timed-out connection was closed; the next call opens a new one.
  RowList after = Sync(quick->SelectBySql("SELECT CONNECTION_ID() AS id"));
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(ToInt64(after->front().at("id")), ToInt64(before->front().at("id")));
  // Only asks that the table can be read over the new connection; whether the late row is there is
  // left open, as the server may still act on a statement that the client has given up.
  RowList late = Sync(quick->SelectBySql("SELECT * FROM deadline_rows"));
  ASSERT_TRUE(late.has_value());
}

TEST_F(MysqlTest, InitAppliesDefaultsAndReportsBadSettings) {
  Mysql defaults;
  defaults.Address = testing::Env("GATEWAY_MYSQL_ADDR");
  defaults.UserName = testing::Env("GATEWAY_MYSQL_USER");
  defaults.PassWord = testing::Env("GATEWAY_MYSQL_PASSWORD");
  // Zero and a negative number both count as not set and are replaced by the defaults, 30 open and
  // 6 idle connections.
  defaults.MaxOpenConns = 0;
  defaults.MaxIdleConns = -1;
  LogCapture log;
  Sync(defaults.Init());
  EXPECT_EQ(defaults.MaxOpenConns, 30);
  EXPECT_EQ(defaults.MaxIdleConns, 6);
  RowList noDefaultDb = Sync(defaults.SelectBySql("SELECT DATABASE() AS d"));
  ASSERT_TRUE(noDefaultDb.has_value());
  // No database name was given, so the server reports NULL, which arrives as an empty value.
  EXPECT_EQ(noDefaultDb->front().at("d"), Value{});

  Mysql wrongPassword;
  wrongPassword.Address = testing::Env("GATEWAY_MYSQL_ADDR");
  wrongPassword.UserName = testing::Env("GATEWAY_MYSQL_USER");
  wrongPassword.PassWord = "not-the-password";
  // Init returns no error to its caller; the refused login shows only as a log line.
  Sync(wrongPassword.Init());

  Mysql badAddress;
  badAddress.Address = "127.0.0.1:port";
  Sync(badAddress.Init());
  // After the failed Init the handle has no pool. Calls on it fail in their usual way, with no
  // list or with false, and each logs the reason.
  EXPECT_FALSE(Sync(badAddress.SelectBySql("SELECT 1")).has_value());
  EXPECT_FALSE(Sync(badAddress.ExecTx("m", [](Tx&) -> asio::awaitable<bool> { co_return true; })));

  auto lines = log.Lines();
  // One line from the wrong password, one from the bad address and one from each call without a
  // pool; the handle with default settings logged none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Error 1045 (28000): Access denied for user", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "invalid address \"127.0.0.1:port\": bad port");
  EXPECT_EQ(lines[2], "mysql: no connection pool (Init failed or was not called)");
  EXPECT_EQ(lines[3], "m 获取事务错误 mysql: no connection pool (Init failed or was not called)");
}

}  // namespace
}  // namespace zxbase::mysql
