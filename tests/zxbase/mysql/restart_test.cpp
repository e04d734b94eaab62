// The layer against a private MariaDB server that the test stops and starts
// again on the same port.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/private_suite.h"
#include "testdb.h"
#include "zxbase/mysql/mysql.h"

namespace zxbase::mysql {
namespace {

using testing::Env;
using testing::LogCapture;
using testing::Sync;

// Fills in only the address, the credentials and a pool of two; nothing connects until Init, so a
// test changes limits or time-outs between this call and Init. An environment variable that is
// unset and one that is empty both give the default credentials, since Env returns an empty string
// for either.
Mysql* configure(Mysql& db, const std::string& address) {
  db.Address = address;
  db.UserName = Env("GATEWAY_MYSQL_USER").empty() ? "gateway" : Env("GATEWAY_MYSQL_USER");
  db.PassWord =
      Env("GATEWAY_MYSQL_PASSWORD").empty() ? "gateway-test" : Env("GATEWAY_MYSQL_PASSWORD");
  db.MaxOpenConns = 2;
  db.MaxIdleConns = 2;
  return &db;
}

// One round trip with a bound argument. A failed call gives no list and an unexpected row count
// gives false as well, so front() is reached only when there is exactly one row.
bool answers(Mysql& db) {
  RowList rows = Sync(db.SelectBySql("SELECT ? AS one", {std::int64_t{1}}));
  return rows && rows->size() == 1 && ToInt64(rows->front().at("one")) == 1;
}

// A named array because a string literal cannot be a template argument.
inline constexpr char kTag[] = "mysql-restart";
class MysqlRestartTest : public testsupport::PrivateSuite<kTag> {};

TEST_F(MysqlRestartTest, ServerDownThenBackUp) {
  testsupport::PrivateServices& server = *services_;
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
      // The transaction still holds its own connection here, so this query needs the second one.
      // With MaxIdleConns at 2 both can stay in the pool afterwards.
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
    // Each kind of call has its own failure value: no list from a select, -1 from an update, false
    // from ExecTx.
    EXPECT_FALSE(Sync(db.SelectBySql("SELECT 1")).has_value());
    EXPECT_EQ(Sync(db.UpdateOrDeleteBySqlByTx(nullptr, "DO 1")), -1);
    EXPECT_FALSE(Sync(
        db.ExecTx("计费处理", [](Tx&) -> boost::asio::awaitable<bool> { co_return true; })));
    EXPECT_FALSE(Sync(startedWhileDown.SelectBySql("SELECT 1")).has_value());
    auto lines = log.Lines();
    // Five calls but six lines: Init, the select and the update write one each, ExecTx writes two
    // (the bare connection error, then the same error under its label), and the select on the
    // second handle writes the last.
    ASSERT_EQ(lines.size(), 6u);
    const std::string refused = "Error 2002: Can't connect to server on '127.0.0.1'";
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u}) {
      // rfind with position 0 matches only at the start of the line, so this is a prefix test; the
      // rest of the message is left open.
      EXPECT_EQ(lines[i].rfind(refused, 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines[4].rfind("计费处理 获取事务错误 " + refused, 0), 0u) << lines[4];
  }

  ASSERT_TRUE(server.StartMysqlAgain());
  LogCapture log;
  // Neither handle is initialised again. The one whose Init met a stopped server must work as well
  // as the one that had connected before.
  EXPECT_TRUE(answers(db));
  EXPECT_TRUE(answers(startedWhileDown));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MysqlRestartTest, IdleConnectionsLostInARestartAreReplaced) {
  testsupport::PrivateServices& server = *services_;
  const std::string address = server.MysqlAddress();
  Mysql db;
  configure(db, address);
  Sync(db.Init());
  ASSERT_TRUE(answers(db));

  ASSERT_TRUE(server.StopMysql());
  ASSERT_TRUE(server.StartMysqlAgain());
  // The pooled connection died with the old server; nobody notices.
  LogCapture log;
  // The first call after the restart must already succeed: a dead pooled connection has to be
  // replaced within the call, without a failure value or a log line.
  EXPECT_TRUE(answers(db));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MysqlRestartTest, RestartUnderLoad) {
  testsupport::PrivateServices& server = *services_;
  Mysql db;
  configure(db, server.MysqlAddress());
  // Fewer connections than the six callers below, so calls also compete for the pool while the
  // server is away.
  db.MaxOpenConns = 4;
  Sync(db.Init());
  ASSERT_TRUE(answers(db));

  // Callers keep querying while the server goes away and comes back: each
  // call answers or fails with no list, and none hangs or crashes.
  std::atomic<bool> restarted{false};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Atomics can be neither copied nor moved, so the vector is built at its full size and does not
  // grow. Each caller adds only to its own slot.
  std::vector<std::atomic<int>> answeredAfterRestart(6);
  std::vector<std::thread> callers;
  LogCapture log;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      while (!stop) {
        // Read before the query, not after it: a query that began before the restart was announced
        // is not counted, even if its answer arrives later.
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
  // The loop ends as soon as each caller has had one answer after the restart; the minute only
  // bounds a run in which some caller does not recover.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!allAnswered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  // Joined before the capture is read, so that the failure count is final and no caller is still
  // writing lines when the two are compared.
  for (auto& t : callers) t.join();
  auto lines = log.Lines();

  EXPECT_GT(failures.load(), 0);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(failures.load()));  // one line per failure
  for (int i = 0; i < 6; ++i) EXPECT_GT(answeredAfterRestart[i].load(), 0) << "caller " << i;
}

TEST_F(MysqlRestartTest, PausedServerCallsEndAtTheirDeadline) {
  testsupport::PrivateServices& server = *services_;
  const std::string address = server.MysqlAddress();
  Mysql db;
  configure(db, address);
  db.QueryTimeout = std::chrono::seconds(1);
  db.ConnectTimeout = std::chrono::seconds(1);
  Sync(db.Init());
  // Set up while the server still answers. DDL affects no rows, so 0 is a success here and only -1
  // means failure.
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
    // Two calls of one second each take about 2 s. The limit leaves room for a slow machine but
    // would catch both calls waiting twice, which takes 4 s.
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
    // Paused after the INSERT was answered and just before the body returns, so the COMMIT is the
    // first statement to meet the silent server.
    EXPECT_TRUE(server.PauseMysql());
    co_return true;
  };
  // False here means that the commit was not confirmed, not that it was undone: the row is found
  // further down. The last argument is a note that reappears in the outcome line, so the charge
  // can be identified from the log.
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
  // A failed select and an empty list both lead to another try, since the server may answer before
  // it has carried out the waiting COMMIT. The break ends the wait after two seconds.
  while (!(rows = Sync(db.SelectBySql("SELECT * FROM faults.charges"))) || rows->empty()) {
    if (std::chrono::steady_clock::now() - resumed > std::chrono::seconds(2)) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, std::chrono::seconds(2));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
}

// A COMMIT whose answer is late is settled from another connection once the
// server answers again: the row the transaction inserted is found.
TEST_F(MysqlRestartTest, UnansweredCommitIsSettledByItsWitness) {
  testsupport::PrivateServices& server = *services_;
  Mysql db;
  configure(db, server.MysqlAddress());
  db.QueryTimeout = std::chrono::seconds(2);
  db.ConnectTimeout = std::chrono::seconds(2);
  Sync(db.Init());
  ASSERT_GE(Sync(db.UpdateOrDeleteBySqlByTx(nullptr, "CREATE DATABASE IF NOT EXISTS faults")), 0);
  ASSERT_GE(Sync(db.UpdateOrDeleteBySqlByTx(
                nullptr,
                "CREATE TABLE IF NOT EXISTS faults.settled (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
                "tag VARCHAR(32))")),
            0);
  LogCapture log;
  std::thread resume;
  Session session;
  auto body = [&](Tx& tx) -> boost::asio::awaitable<bool> {
    Args row{std::string("late")};
    std::vector<std::string> fields{"tag"};
    auto [n, id] = co_await db.InsertBatchByTx(&tx, "faults.settled", fields, row);
    EXPECT_EQ(n, 1);
    Args key{id};
    // The witness looks for the row by the id just generated. Another connection can see that row
    // only if this transaction committed, so finding it settles the outcome.
    tx.SetWitness({"SELECT 1 FROM faults.settled WHERE id=?", key});
    // Copied out while the transaction is open; the check at the end of the test needs the
    // server's thread id after tx is gone.
    session = tx.GetSession();
    // Paused with the COMMIT on its way; back half a second after its deadline.
    EXPECT_TRUE(server.PauseMysql());
    // Resumed from a thread of its own, because the test's thread is busy inside RunTx. The
    // COMMIT's deadline passes at about 2 s and the server returns at about 2.5 s, so the answer
    // is missed but the witness query can still be served.
    resume = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      server.ResumeMysql();
    });
    co_return true;
  };
  EXPECT_EQ(Sync(db.RunTx("计费处理", body, "tag=late")), TxEnd::kCommitted);
  resume.join();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("计费处理 提交事务错误 mysql ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "计费处理 commit outcome settled: committed tag=late");
  // Without a real id the PROCESSLIST query would find nothing and the check below would pass for
  // no reason.
  EXPECT_GT(session.thread, 0u);
  // The old session is gone from the server.
  RowList left = Sync(db.SelectBySql("SELECT 1 FROM information_schema.PROCESSLIST WHERE ID=?",
                                     {static_cast<std::int64_t>(session.thread)}));
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

// max_allowed_packet is read on every new connection; arguments marked
// Cuttable are cut to fit it, others fail, and the error line gives sizes only.
TEST_F(MysqlRestartTest, ArgumentsAreCutToTheServersPacketLimit) {
  testsupport::PrivateServices& server = *services_;
  Mysql db;
  configure(db, server.MysqlAddress());
  // With a single connection, killing it forces the next call to open a new one, and that is when
  // the new packet limit is read.
  db.MaxOpenConns = 1;
  db.MaxIdleConns = 1;
  Sync(db.Init());
  // SET GLOBAL outlasts the connection that issued it, so the limit is put back in a destructor,
  // which also runs when an ASSERT leaves the test early. Declared after db, it is destroyed while
  // db still exists.
  struct Restore {
    Mysql& db;
    ~Restore() {
      (void)Sync(db.UpdateOrDeleteBySqlByTx(nullptr, "SET GLOBAL max_allowed_packet=268435456"));
    }
  } restore{db};
  ASSERT_GE(Sync(db.UpdateOrDeleteBySqlByTx(nullptr, "CREATE DATABASE IF NOT EXISTS faults")), 0);
  ASSERT_GE(Sync(db.UpdateOrDeleteBySqlByTx(
                nullptr, "CREATE TABLE IF NOT EXISTS faults.bodies (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
                         "tag VARCHAR(32), a LONGBLOB, b LONGBLOB)")),
            0);
  // 3 << 20 is 3145728 bytes: it fits the 8 MiB limit set first and exceeds the 1 MiB limit set
  // next.
  const std::string big(3 << 20, 'x');
  const std::string small(1000, 's');
  auto stored = [&](std::int64_t id) {
    RowList rows = Sync(db.SelectBySql("SELECT a, b FROM faults.bodies WHERE id=?", {id}));
    EXPECT_TRUE(rows && rows->size() == 1);
    return std::pair{ToText(rows->front().at("a")), ToText(rows->front().at("b"))};
  };
  // Sets the limit for the connections opened after it, and ends the one open now.
  auto limit = [&](std::int64_t bytes) {
    ASSERT_GE(Sync(db.UpdateOrDeleteBySqlByTx(
                  nullptr, "SET GLOBAL max_allowed_packet=" + std::to_string(bytes))),
              0);
    RowList self = Sync(db.SelectBySql("SELECT CONNECTION_ID() AS id"));
    ASSERT_TRUE(self && !self->empty());
    // A second handle sends the KILL, so the statement that ends the connection does not run on
    // the connection being ended.
    Mysql other;
    configure(other, server.MysqlAddress());
    Sync(other.Init());
    ASSERT_GE(Sync(other.UpdateOrDeleteBySqlByTx(
                  nullptr, "KILL CONNECTION " + ToText(self->front().at("id")))),
              0);
  };

  limit(8 << 20);
  Args whole{std::string("whole"), Cuttable{big}, Cuttable{small}};
  auto [n1, id1] = Sync(db.InsertBatch("faults.bodies", {"tag", "a", "b"}, whole));
  ASSERT_EQ(n1, 1);
  EXPECT_EQ(stored(id1), std::pair(big, small));

  limit(1 << 20);
  LogCapture log;
  Args cut{std::string("cut"), Cuttable{big}, Cuttable{small}};
  auto [n2, id2] = Sync(db.InsertBatch("faults.bodies", {"tag", "a", "b"}, cut));
  ASSERT_EQ(n2, 1);
  auto [a, b] = stored(id2);
  EXPECT_EQ(b, small);  // within its share: whole
  const std::string mark = "...[cut from " + std::to_string(big.size()) + " bytes]";
  EXPECT_LE(a.size() + b.size(), std::size_t{1} << 20);
  // The lower bound shows that the cut is not wasteful: most of the 1048576 bytes still go to the
  // large argument.
  EXPECT_GT(a.size(), std::size_t{900'000});
  // Checked first because the subtraction below is unsigned and would wrap if the value were
  // shorter than its mark.
  ASSERT_GT(a.size(), mark.size());
  EXPECT_EQ(a.substr(a.size() - mark.size()), mark);
  EXPECT_EQ(a.substr(0, a.size() - mark.size()), big.substr(0, a.size() - mark.size()));

  // Not Cuttable: the statement fails, and its line names sizes alone.
  const std::string sign = "0123456789ABCDEF0123456789ABCDEF";
  Args kept{sign, big, std::int64_t{7}};
  EXPECT_EQ(Sync(db.InsertBatch("faults.bodies", {"tag", "a", "b"}, kept)),
            (std::pair<std::int64_t, std::int64_t>{-1, -1}));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Arguments are counted from 1, so the body in column a, after the tag, is number 2.
  EXPECT_EQ(lines[0], "mysql: argument 2 cut from 3145728 to " + std::to_string(a.size()) +
                          " bytes to fit the server's max_allowed_packet of 1048576");
  // Strings are shown by their length and the integer by its type, in argument order: the 32-byte
  // sign, the 3 MiB body, then 7 as int.
  EXPECT_EQ(lines[1].rfind("[32 bytes 3145728 bytes int] Error ", 0), 0u) << lines[1].substr(0, 200);
  EXPECT_EQ(lines[1].find(sign), std::string::npos);
  EXPECT_EQ(lines[1].find("xxxx"), std::string::npos);

  // In a batch the arguments travel escaped inside the text: a body of
  // quotes, each sent as two bytes, is cut to fit as well.
  const std::string quotes(3 << 20, '\'');
  std::int64_t batched = 0;
  const TxEnd end = Sync(db.RunTx("t", [&](Tx& tx) -> boost::asio::awaitable<bool> {
    std::vector<Statement> batch{
        {"INSERT INTO faults.bodies (tag, a, b) VALUES (?, ?, ?)",
         {std::string("batch"), Cuttable{quotes}, Cuttable{small}}}};
    BatchOutcome out = co_await db.BatchByTx(tx, std::move(batch));
    // Returning false keeps the transaction from being committed, so a missing result shows up in
    // the check of end below.
    if (out.results.size() != 1) co_return false;
    batched = out.results[0].LastInsertId;
    co_return true;
  }));
  ASSERT_EQ(end, TxEnd::kCommitted);
  auto [qa, qb] = stored(batched);
  EXPECT_EQ(qb, small);
  // At two bytes a quote, 1048576 bytes hold at most 524288 quotes. More than 400000 stored shows
  // that the escaped size was allowed for without cutting far too much.
  EXPECT_GT(qa.size(), std::size_t{400'000});
  EXPECT_EQ(qa.substr(0, 1000), quotes.substr(0, 1000));
  // The mark gives the length before escaping, 3145728, not the doubled length that would travel
  // in the text.
  const std::string quoteMark = "...[cut from " + std::to_string(quotes.size()) + " bytes]";
  EXPECT_EQ(qa.substr(qa.size() - quoteMark.size()), quoteMark);
}

}  // namespace
}  // namespace zxbase::mysql
