#pragma once
// The MySQL access layer: one handle over a pool of MariaDB connections with
// queries returning rows, statements returning affected rows, multi-row
// inserts and transactions. Every statement runs as a server-side prepared
// statement with "?" placeholders, prepared once per connection and reused;
// values arrive typed (see Value).
//
//   zxbase::mysql::Mysql db;
//   db.Address = "127.0.0.1:3306"; db.UserName = "u"; db.PassWord = "p"; db.DBName = "d";
//   co_await db.Init();
//   zxbase::mysql::Args args{appid};
//   zxbase::mysql::RowList rows = co_await db.SelectBySql("select * from user where appid=?", args);
//   if (!rows) { /* failed; the failure has been logged */ }
//
// Every operation is an awaitable that runs on the calling coroutine's I/O
// context without blocking it: the client's non-blocking calls, the
// connection's socket watched by that context. Each context keeps its own
// connections; together they never pass MaxOpenConns, and a caller finding
// them all busy waits for the next one given back, in the order of asking.
// Start-up runs the same operations on a context of its own (see
// platform/await/run.h).
//
// No operation throws or returns a database failure as an exception: each one
// writes a plain log line, counts once in gateway_store_errors_total{store=
// "mysql"} (platform/metrics), and returns its failure value (no list, -1,
// (-1, -1), false). Every call has a deadline, QueryTimeout from its start
// (waiting for a connection included; in a transaction, per statement); a
// call past it fails with "mysql <host:port>: no answer within <limit>" and
// its connection is closed. Opening a connection has ConnectTimeout ("no
// connection within <limit>").
//
// A handle is safe for concurrent use once Init has completed, and must
// outlive every call on it. Each I/O context that calls it must be run by one
// thread at a time (the gateway runs one context per thread). A host name as
// Address is resolved by the client while connecting, on the calling thread:
// give an IP address where that must not wait on DNS. g++ 12 rejects a braced list ("{appid}") inside
// a co_await expression: build the Args in a variable first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zxbase/common/value.h"

namespace zxbase::mysql {

namespace detail {
class Pool;
class Connection;
class Cluster;
}  // namespace detail

// One result row: column name (its alias where the statement gives one) to
// value; when two columns share a name the later one is kept. NULL is the
// empty Value; integer columns are int64 (BIGINT UNSIGNED above INT64_MAX as
// its digits); FLOAT is float, DOUBLE double; DECIMAL, DATE, DATETIME,
// TIMESTAMP and TIME as their text; everything else as text of its bytes.
using Row = std::map<std::string, Value, std::less<>>;
using Rows = std::vector<Row>;
// No list (std::nullopt) means the statement failed; an empty list that it
// found nothing.
using RowList = std::optional<Rows>;

// A text argument that may be shortened so that its statement fits the
// server's max_allowed_packet (read on each new connection): when the
// statement's arguments would not fit, the Cuttable ones are cut, the
// longest first, each to its share of the room left, and end with the mark
// of CutText. A statement whose other arguments alone do not fit fails as
// before.
struct Cuttable {
  std::string text;
};

// A statement argument; texts go as texts, integers as signed 64-bit.
using Arg = std::variant<std::string, std::int64_t, Cuttable>;
using Args = std::vector<Arg>;

// `text` itself when it fits in `limit` bytes; otherwise its first bytes
// and the mark "...[cut from <size of text> bytes]", `limit` bytes in all
// (the mark alone when `limit` is smaller than it).
[[nodiscard]] std::string CutText(std::string_view text, std::size_t limit);

// The error line's view of statement arguments: "[<n> bytes int ...]",
// texts by their size alone and integers as "int", never their content.
[[nodiscard]] std::string ArgsSizes(const Args& args);

struct ExecResult {
  // Rows the statement changed (a matched row left unchanged does not count).
  std::int64_t RowsAffected = 0;
  // The AUTO_INCREMENT value made for the first inserted row, else 0.
  std::int64_t LastInsertId = 0;
};

// One statement of a batch (BatchByTx): its text, with "?" placeholders, and
// its arguments.
struct Statement {
  std::string q;
  Args args;
};

// What one statement of a batch did, and the rows it returned (every column
// as its text, NULL as the empty Value).
struct StatementResult {
  std::int64_t RowsAffected = 0;
  std::int64_t LastInsertId = 0;
  Rows rows;
};

// The outcome of BatchByTx: the results of the statements that succeeded, in
// order, and when one failed (the rest then did not run) its error.
struct BatchOutcome {
  std::vector<StatementResult> results;
  std::string error;
};

// The outcome of ExecBySqlByTx: exactly one of the two is present.
struct ExecOutcome {
  std::optional<ExecResult> result;
  std::string error;  // empty when result is present
};

// A server session, as the server knew it: its thread id and the server's
// start (seconds since the epoch, by the server's clock, within a second),
// and with several nodes the node's "host:port" as listed in Address.
struct Session {
  std::uint64_t thread = 0;
  std::int64_t serverStarted = 0;
  std::string node;
};

// A query that returns a row once a transaction has committed and none while
// it has not: typically the row the transaction inserted, by its id.
struct Witness {
  std::string q;
  Args args;
};

// How a transaction ended.
enum class TxEnd {
  kCommitted,
  kRolledBack,  // or never committed: nothing of it took effect
  kUnknown,     // the COMMIT went unanswered and could not be settled in time
  // Rolled back for a reason that running it again may cure: a deadlock or
  // a certification failure (1213, also at COMMIT), a node that was not
  // ready (1047) or lost its link before the COMMIT was sent, or one that
  // could not catch up with its cluster at START TRANSACTION (1205). Nothing
  // of it took effect.
  kRetry,
};

// An open transaction, lent to the body of a transaction for its duration only.
class Tx {
 public:
  struct State;
  explicit Tx(std::unique_ptr<State> state);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The query that settles this transaction's COMMIT if its answer never
  // comes (see RunTx). Without one such a COMMIT stays unknown.
  void SetWitness(Witness w);
  // The session the transaction runs in.
  [[nodiscard]] Session GetSession() const;

 private:
  friend class Mysql;
  std::unique_ptr<State> s_;
};

// The body of a transaction: true commits.
using TxBody = std::function<boost::asio::awaitable<bool>(Tx&)>;

// With several nodes in Address (a Galera cluster), every statement goes to
// one of them, the writer: among the listed nodes that are synced
// (wsrep_local_state 4, wsrep_ready ON, wsrep_cluster_status Primary) the
// one with the lowest wsrep_local_index, so that every process listing the
// same nodes writes through the same one. The node states are read at least
// once a second, on a thread of the handle's own, and at once when the
// writer loses a link, misses a deadline or answers 1047; statements move
// when another node is named. While none is, a call waits for one within its
// deadline. Every session reads with wsrep_sync_wait=1. MaxOpenConns and
// MaxIdleConns bound each node's connections.
class Mysql {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;

  // "host:port", or several joined by "," for the nodes of a Galera cluster.
  std::string Address;
  std::string UserName;
  std::string PassWord;
  std::string DBName;             // default database of every connection
  std::int64_t MaxOpenConns = 0;  // 0 or less: 30, applied by Init
  std::int64_t MaxIdleConns = 0;  // 0 or less: 6, applied by Init
  std::chrono::milliseconds ConnectTimeout{0};  // 0 or less: 5s, applied by Init
  std::chrono::milliseconds QueryTimeout{0};    // 0 or less: 10s, applied by Init

  Mysql();
  ~Mysql();
  Mysql(const Mysql&) = delete;
  Mysql& operator=(const Mysql&) = delete;

  // Applies the defaults, creates the pool (connections live at most 4 hours)
  // and opens one connection to test it. Failures are logged and do not stop
  // the caller; connections are opened on demand later. With several nodes
  // it waits up to ConnectTimeout for a writer instead. Call once, before use.
  Task<void> Init();

  // Whether Address lists several nodes.
  [[nodiscard]] bool Clustered() const;
  // With several nodes, the writer's "host:port", empty while there is none;
  // with one, Address.
  [[nodiscard]] std::string Writer() const;

  [[nodiscard]] Task<RowList> SelectBySql(std::string q, Args args = Args());
  [[nodiscard]] Task<RowList> Query(std::string query, Args args = Args());
  // SelectBySql for a read that many callers make at once (an account's row
  // for each of its requests): callers on one I/O context asking the same
  // query with the same arguments share one execution. One who asks while
  // an execution is in flight waits for the next, sent as soon as that one
  // ends, so every caller gets rows read after it asked. All the callers of
  // one execution get its result, a failure included; each keeps its own
  // deadline (QueryTimeout from its call), past which it alone fails with
  // the usual line.
  [[nodiscard]] Task<RowList> SelectShared(std::string q, Args args = Args());
  // `tx` may be null: then the statement runs on the pool.
  [[nodiscard]] Task<RowList> SelectBySqlByTx(Tx* tx, std::string q, Args args = Args());
  // With `bath` > 0, rows are handed to `f` (which must then be set) in lists
  // of `bath` (the rest at the end) and the returned list is empty; reading
  // stops when `f` answers false, and a refused batch is not handed over again.
  [[nodiscard]] Task<RowList> Select(std::int64_t bath, std::function<bool(const Rows&)> f, Tx* tx,
                                     std::string q, Args args = Args());

  [[nodiscard]] Task<ExecOutcome> ExecBySqlByTx(Tx* tx, std::string q, Args args = Args());
  // Runs `statements` of the transaction `tx` in order, sent together and
  // answered together: one round trip where each would take its own. Each
  // "?" is replaced by its argument as a literal (texts quoted and escaped
  // for the connection, integers in decimal); Cuttable texts are cut so that
  // the whole batch fits max_allowed_packet. The statements' texts are
  // constants: only arguments come from outside. A failed statement is
  // logged like any other, with the sizes of its arguments.
  [[nodiscard]] Task<BatchOutcome> BatchByTx(Tx& tx, std::vector<Statement> statements);
  // Affected rows, or -1.
  [[nodiscard]] Task<std::int64_t> UpdateOrDeleteBySqlByTx(Tx* tx, std::string q,
                                                           Args args = Args());
  // "INSERT  INTO tableName (f1,f2) VALUES (?,?),(?,?)..." with one group per
  // whole row in `values`. (affected rows, last insert id), or (-1, -1).
  // Table and field names go into the statement text: constants only.
  [[nodiscard]] Task<std::pair<std::int64_t, std::int64_t>> InsertBatch(
      std::string tableName, std::vector<std::string> fields, Args values);
  [[nodiscard]] Task<std::pair<std::int64_t, std::int64_t>> InsertBatchByTx(
      Tx* tx, std::string tableName, std::vector<std::string> fields, Args values);

  // Runs `f` inside a transaction on one connection: commits when it returns
  // true, rolls back when it returns false or throws (the exception then goes
  // on). True when committed: RunTx(...) == TxEnd::kCommitted. The
  // transaction starts with the body's first statement, in the same round
  // trip as a batch; a body that runs none commits nothing.
  [[nodiscard]] Task<bool> ExecTx(std::string msg, TxBody f, std::string reconcile = std::string());

  // ExecTx telling how the transaction ended. Failed begin, commit or
  // rollback log "<msg> 获取事务错误 <err>", "<msg> 提交事务错误 <err>" or
  // "<msg> 事务回滚错误 <err>". A COMMIT a single server refused is kRolledBack (kRetry for 1213). A
  // COMMIT whose answer never came (lost link, deadline), and on a node of a
  // cluster one refused with anything but 1213 (the node may have left the
  // primary component after the cluster ordered its write set), is settled
  // before RunTx returns, by Settle with the body's witness: then
  // "<msg> commit outcome settled: committed|rolled back <reconcile>" is
  // logged. When that fails the result is kUnknown, logged as
  // "<msg> commit outcome unknown <reconcile>: <err>"; `reconcile` is what an
  // operator needs to check it later.
  [[nodiscard]] Task<TxEnd> RunTx(std::string msg, TxBody f, std::string reconcile = std::string());

  // Settles the fate of a transaction of `session` whose COMMIT went
  // unanswered, within one QueryTimeout, on another connection: ends the
  // session (KILL CONNECTION, unless the server has restarted since, which
  // ended it) and waits until it has left the process list, after which its
  // COMMIT has happened or never will; then `w` finds its row or not. The
  // session must be one of this handle's user. With several nodes all of
  // this happens on the session's own node, whether it is the writer or
  // not: a session's COMMIT is decided on its node (a write set that
  // reached the cluster is applied there before the COMMIT returns), and
  // once the session has ended there, that node's data tells. kUnknown, with
  // a logged line, when that node (or MySQL) cannot be used in time.
  [[nodiscard]] Task<TxEnd> Settle(Session session, Witness w);

 private:
  Task<std::pair<std::int64_t, std::int64_t>> insertOrReplaceBatchByTx(
      Tx* tx, std::string_view kind, std::string_view modifier, std::string tableName,
      std::vector<std::string> fields, Args values);

  // Runs one shared execution (SelectShared) for the callers waiting on
  // `key`, then starts the next one if any asked meanwhile.
  Task<RowList> lead(std::string q, Args args, std::string key);

  std::shared_ptr<detail::Pool> DB;           // created by Init, for a single node
  std::shared_ptr<detail::Cluster> cluster_;  // created by Init, for several nodes
};

}  // namespace zxbase::mysql
