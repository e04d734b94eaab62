#include "zxbase/mysql/mysql.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <errmsg.h>

#include <boost/asio/use_awaitable.hpp>

#include "platform/metrics/metrics.h"
#include "zxbase/mysql/pool.h"
#include "zxlog/plainlog.h"

namespace zxbase::mysql {

namespace asio = boost::asio;

// A transaction holds its connection until ExecTx ends it.
class Tx {
 public:
  explicit Tx(detail::Lease lease) : conn(std::move(lease)) {}
  detail::Lease conn;
};

namespace {

// A failed command: its plain log line, and one more in gateway_store_errors_total.
void failed(const std::string& line) {
  zxlog::PlainLine(line);
  platform::metrics::CountStoreError("mysql");
}

constexpr std::int64_t kDefaultMaxOpen = 30;
constexpr std::int64_t kDefaultMaxIdle = 6;
constexpr std::chrono::hours kConnLifetime{4};
constexpr std::chrono::milliseconds kDefaultConnectTimeout{5000};
constexpr std::chrono::milliseconds kDefaultQueryTimeout{10000};
// Bytes reserved per text column before the first row; longer values are
// fetched again into a buffer of their size.
constexpr unsigned long kInitialTextBuffer = 256;

constexpr const char* kNoPool = "mysql: no connection pool (Init failed or was not called)";

// "[a 1 b]": each argument's plain text form, separated by single blanks.
std::string argsText(const Args& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    if (const auto* s = std::get_if<std::string>(&args[i])) {
      out += *s;
    } else {
      out += std::to_string(std::get<std::int64_t>(args[i]));
    }
  }
  out += ']';
  return out;
}

// One statement executed on the operation's connection: the transaction's,
// or one borrowed from the pool until this object goes away. The deadline
// holds until then too.
struct Execution {
  ~Execution() {
    if (conn != nullptr) conn->Disarm();
  }
  detail::Lease lease;
  detail::Connection* conn = nullptr;
  MYSQL_STMT* stmt = nullptr;  // set when the statement ran
  bool prepared = false;       // the failure, if any, came from the execution
  std::string error;
};

bool bindParams(MYSQL_STMT* stmt, const Args& args, std::vector<MYSQL_BIND>& binds,
                std::vector<unsigned long>& lengths) {
  binds.assign(args.size(), MYSQL_BIND{});
  lengths.assign(args.size(), 0);
  for (std::size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    if (const auto* s = std::get_if<std::string>(&args[i])) {
      lengths[i] = s->size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());  // parameters are only read
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
    } else {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::int64_t*>(&std::get<std::int64_t>(args[i]));
    }
  }
  return binds.empty() || mysql_stmt_bind_param(stmt, binds.data()) == 0;
}

asio::awaitable<int> execute(detail::Connection& conn, MYSQL_STMT* stmt) {
  int rc = 0;
  int status = mysql_stmt_execute_start(&rc, stmt);
  while (status != 0) status = mysql_stmt_execute_cont(&rc, stmt, co_await conn.Wait(status));
  co_return rc;
}

// Reads the whole result of `stmt` into the client; 0 on success.
asio::awaitable<int> storeResult(detail::Connection& conn, MYSQL_STMT* stmt) {
  int rc = 0;
  int status = mysql_stmt_store_result_start(&rc, stmt);
  while (status != 0) {
    status = mysql_stmt_store_result_cont(&rc, stmt, co_await conn.Wait(status));
  }
  co_return rc;
}

asio::awaitable<void> run(detail::Pool* pool, Tx* tx, const std::string& q, const Args& args,
                          Execution& ex) {
  if (tx != nullptr) {
    ex.conn = &*tx->conn;
    ex.conn->Arm(pool->QueryDeadline());  // a transaction exists only on a pool
  } else if (pool == nullptr) {
    ex.error = kNoPool;
    co_return;
  } else {
    const detail::Deadline deadline = pool->QueryDeadline();
    ex.lease = co_await pool->Acquire(deadline, ex.error);
    if (!ex.lease) co_return;
    ex.conn = &*ex.lease;
    ex.conn->Arm(deadline);
  }
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  // A cached statement whose result columns changed under it (the table was
  // altered) is refused by the client before any row is read: it is prepared
  // afresh once and run again.
  for (int attempt = 0;; ++attempt) {
    MYSQL_STMT* stmt = co_await ex.conn->Prepare(q, ex.error);
    if (stmt == nullptr) co_return;
    ex.prepared = true;
    unsigned long want = mysql_stmt_param_count(stmt);
    if (want != args.size()) {
      ex.error = "sql: expected " + std::to_string(want) + " arguments, got " +
                 std::to_string(args.size());
      co_return;
    }
    if (bindParams(stmt, args, binds, lengths) && co_await execute(*ex.conn, stmt) == 0) {
      ex.stmt = stmt;
      co_return;
    }
    bool retry = attempt == 0 && mysql_stmt_errno(stmt) == CR_NEW_STMT_METADATA;
    if (!retry) ex.error = ex.conn->Failure(stmt);
    co_await ex.conn->Forget(q);
    if (!retry) co_return;
  }
}

// The receiving end of one result column.
struct Column {
  enum Kind { kInteger, kFloat, kDouble, kTime, kBytes };

  std::string name;
  Kind kind = kBytes;
  enum_field_types type = MYSQL_TYPE_NULL;
  bool isUnsigned = false;
  unsigned decimals = 0;

  long long integer = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME time{};
  std::vector<char> bytes;
  unsigned long length = 0;
  my_bool isNull = 0;
};

Column::Kind kindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return Column::kInteger;
    case MYSQL_TYPE_FLOAT:
      return Column::kFloat;
    case MYSQL_TYPE_DOUBLE:
      return Column::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return Column::kTime;
    default:
      return Column::kBytes;
  }
}

void bindColumn(Column& c, MYSQL_BIND& b) {
  b = MYSQL_BIND{};
  b.is_null = &c.isNull;
  b.length = &c.length;
  switch (c.kind) {
    case Column::kInteger:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.integer;
      b.is_unsigned = c.isUnsigned;
      break;
    case Column::kFloat:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &c.f;
      break;
    case Column::kDouble:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
      break;
    case Column::kTime:
      b.buffer_type = c.type;
      b.buffer = &c.time;
      b.buffer_length = sizeof c.time;
      break;
    case Column::kBytes:
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.bytes.data();
      b.buffer_length = c.bytes.size();
      break;
  }
}

// yyyy-mm-dd, yyyy-mm-dd hh:mm:ss or [-]hh:mm:ss, with the column's declared
// fraction digits.
std::string timeText(const Column& c) {
  const MYSQL_TIME& t = c.time;
  char buf[64];
  int n = 0;
  switch (c.type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return {buf, static_cast<std::size_t>(
                       std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day))};
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      n = std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.day * 24 + t.hour,
                        t.minute, t.second);
      break;
    default:
      n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
      break;
  }
  std::string out(buf, static_cast<std::size_t>(n));
  if (c.decimals >= 1 && c.decimals <= 6) {
    unsigned long part = t.second_part;
    for (unsigned i = c.decimals; i < 6; ++i) part /= 10;
    n = std::snprintf(buf, sizeof buf, ".%0*lu", static_cast<int>(c.decimals), part);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Value columnValue(const Column& c) {
  if (c.isNull) return Value{};
  switch (c.kind) {
    case Column::kInteger:
      if (c.isUnsigned &&
          static_cast<unsigned long long>(c.integer) >
              static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        return std::to_string(static_cast<unsigned long long>(c.integer));
      }
      return static_cast<std::int64_t>(c.integer);
    case Column::kFloat:
      return c.f;
    case Column::kDouble:
      return c.d;
    case Column::kTime:
      return timeText(c);
    case Column::kBytes:
      break;
  }
  return std::string(c.bytes.data(), c.length);
}

// Reads again, into buffers of their full size, the text columns of the
// current row that did not fit, and keeps the larger buffers bound for the
// rows after it. False when the connection fails meanwhile.
bool fetchTruncated(MYSQL_STMT* stmt, std::vector<Column>& columns,
                    std::vector<MYSQL_BIND>& binds) {
  bool grown = false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    Column& c = columns[i];
    if (c.kind != Column::kBytes || c.isNull || c.length <= c.bytes.size()) continue;
    c.bytes.resize(c.length);
    bindColumn(c, binds[i]);
    if (mysql_stmt_fetch_column(stmt, &binds[i], static_cast<unsigned>(i), 0) != 0) return false;
    grown = true;
  }
  return !grown || mysql_stmt_bind_result(stmt, binds.data()) == 0;
}

}  // namespace

Mysql::Mysql() = default;
Mysql::~Mysql() = default;

asio::awaitable<void> Mysql::Init() {
  if (MaxOpenConns <= 0) MaxOpenConns = kDefaultMaxOpen;
  if (MaxIdleConns <= 0) MaxIdleConns = kDefaultMaxIdle;
  if (ConnectTimeout <= ConnectTimeout.zero()) ConnectTimeout = kDefaultConnectTimeout;
  if (QueryTimeout <= QueryTimeout.zero()) QueryTimeout = kDefaultQueryTimeout;
  detail::Settings settings;
  if (std::string err = detail::ParseAddress(Address, settings); !err.empty()) {
    zxlog::PlainLine(err);
    co_return;
  }
  settings.user = UserName;
  settings.password = PassWord;
  settings.database = DBName;
  settings.connectTimeout = ConnectTimeout;
  settings.queryTimeout = QueryTimeout;
  DB = std::make_shared<detail::Pool>(std::move(settings), MaxOpenConns, MaxIdleConns,
                                      kConnLifetime);
  std::string err;
  detail::Lease test = co_await DB->Acquire(DB->ConnectDeadline(), err);
  if (!test) failed(err);
}

asio::awaitable<RowList> Mysql::SelectBySql(std::string q, Args args) {
  return Select(0, nullptr, nullptr, std::move(q), std::move(args));
}

asio::awaitable<RowList> Mysql::Query(std::string query, Args args) {
  return Select(0, nullptr, nullptr, std::move(query), std::move(args));
}

asio::awaitable<RowList> Mysql::SelectBySqlByTx(Tx* tx, std::string q, Args args) {
  return Select(0, nullptr, tx, std::move(q), std::move(args));
}

asio::awaitable<RowList> Mysql::Select(std::int64_t bath, std::function<bool(const Rows&)> f,
                                       Tx* tx, std::string q, Args args) {
  Execution ex;
  co_await run(DB.get(), tx, q, args, ex);
  if (ex.stmt == nullptr) {
    failed(ex.error);
    co_return std::nullopt;
  }
  MYSQL_STMT* stmt = ex.stmt;
  Rows rows;
  const unsigned count = mysql_stmt_field_count(stmt);
  if (count == 0) co_return rows;  // a statement without a result set

  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) {
    failed(ex.conn->Failure(stmt));
    co_await ex.conn->Forget(q);
    co_return std::nullopt;
  }
  std::vector<Column> columns(count);
  std::vector<MYSQL_BIND> binds(count);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < count; ++i) {
    Column& c = columns[i];
    c.name.assign(fields[i].name, fields[i].name_length);
    c.type = fields[i].type;
    c.kind = kindOf(c.type);
    c.isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    c.decimals = fields[i].decimals;
    if (c.kind == Column::kBytes) {
      c.bytes.resize(std::clamp(fields[i].length, 1UL, kInitialTextBuffer));
    }
    bindColumn(c, binds[i]);
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) {
    failed(ex.conn->Failure(stmt));
    co_await ex.conn->Forget(q);
    co_return std::nullopt;
  }
  // The rows come over in one go; reading them afterwards waits for nothing.
  if (co_await storeResult(*ex.conn, stmt) != 0) {
    failed(ex.conn->Failure(stmt));
    co_await ex.conn->Forget(q);
    co_return rows;
  }

  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1 || (rc == MYSQL_DATA_TRUNCATED && !fetchTruncated(stmt, columns, binds))) {
      failed(ex.conn->Failure(stmt));
      break;
    }
    Row& row = rows.emplace_back();
    for (const Column& c : columns) row.insert_or_assign(c.name, columnValue(c));
    if (bath > 0 && rows.size() == static_cast<std::size_t>(bath)) {
      bool more = f(rows);
      rows.clear();
      if (!more) break;
    }
  }
  if (bath > 0 && !rows.empty()) {
    f(rows);
    rows.clear();
  }
  mysql_stmt_free_result(stmt);  // the rows left unread, in the client only
  co_return rows;
}

asio::awaitable<ExecOutcome> Mysql::ExecBySqlByTx(Tx* tx, std::string q, Args args) {
  Execution ex;
  co_await run(DB.get(), tx, q, args, ex);
  if (ex.stmt == nullptr) {
    failed(ex.prepared ? argsText(args) + " " + ex.error : ex.error);
    co_return ExecOutcome{std::nullopt, std::move(ex.error)};
  }
  ExecResult result{static_cast<std::int64_t>(mysql_stmt_affected_rows(ex.stmt)),
                    static_cast<std::int64_t>(mysql_stmt_insert_id(ex.stmt))};
  if (mysql_stmt_field_count(ex.stmt) > 0) {
    // A result set nobody asked for is read and dropped, or the connection
    // could not run the next statement.
    if (co_await storeResult(*ex.conn, ex.stmt) != 0) {
      co_await ex.conn->Forget(q);
    } else {
      mysql_stmt_free_result(ex.stmt);
    }
  }
  co_return ExecOutcome{result, {}};
}

asio::awaitable<std::int64_t> Mysql::UpdateOrDeleteBySqlByTx(Tx* tx, std::string q, Args args) {
  ExecOutcome out = co_await ExecBySqlByTx(tx, std::move(q), std::move(args));
  if (!out.result) {
    zxlog::PlainLine(out.error);
    co_return -1;
  }
  co_return out.result->RowsAffected;
}

asio::awaitable<std::pair<std::int64_t, std::int64_t>> Mysql::InsertBatch(
    std::string tableName, std::vector<std::string> fields, Args values) {
  return insertOrReplaceBatchByTx(nullptr, "INSERT", "", std::move(tableName), std::move(fields),
                                  std::move(values));
}

asio::awaitable<std::pair<std::int64_t, std::int64_t>> Mysql::InsertBatchByTx(
    Tx* tx, std::string tableName, std::vector<std::string> fields, Args values) {
  return insertOrReplaceBatchByTx(tx, "INSERT", "", std::move(tableName), std::move(fields),
                                  std::move(values));
}

asio::awaitable<std::pair<std::int64_t, std::int64_t>> Mysql::insertOrReplaceBatchByTx(
    Tx* tx, std::string_view kind, std::string_view modifier, std::string tableName,
    std::vector<std::string> fields, Args values) {
  if (fields.empty()) {
    zxlog::PlainLine("sql: no fields given for the insert into " + tableName);
    co_return std::pair<std::int64_t, std::int64_t>{-1, -1};
  }
  std::string group = "(";
  std::string names;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      group += ',';
      names += ',';
    }
    group += '?';
    names += fields[i];
  }
  group += ')';
  std::string groups;
  for (std::size_t g = 0; g < values.size() / fields.size(); ++g) {
    if (g > 0) groups += ',';
    groups += group;
  }
  std::string q;
  q.append(kind).append(" ").append(modifier).append(" INTO ").append(tableName);
  q.append(" (").append(names).append(") VALUES ").append(groups);
  ExecOutcome out = co_await ExecBySqlByTx(tx, std::move(q), std::move(values));
  if (!out.result) co_return std::pair<std::int64_t, std::int64_t>{-1, -1};
  co_return std::pair<std::int64_t, std::int64_t>{out.result->RowsAffected,
                                                  out.result->LastInsertId};
}

namespace {

// START TRANSACTION, COMMIT or ROLLBACK on `conn` within its own deadline;
// 0 on success.
enum class TxStep { kBegin, kCommit, kRollback };

asio::awaitable<int> txStep(detail::Pool& pool, detail::Connection& conn, TxStep step) {
  conn.Arm(pool.QueryDeadline());
  MYSQL* m = conn.Handle();
  int rc = 0;
  my_bool failed = 0;
  int status = 0;
  switch (step) {
    case TxStep::kBegin:
      status = mysql_real_query_start(&rc, m, "START TRANSACTION", 17);
      while (status != 0) status = mysql_real_query_cont(&rc, m, co_await conn.Wait(status));
      break;
    case TxStep::kCommit:
      status = mysql_commit_start(&failed, m);
      while (status != 0) status = mysql_commit_cont(&failed, m, co_await conn.Wait(status));
      break;
    case TxStep::kRollback:
      status = mysql_rollback_start(&failed, m);
      while (status != 0) status = mysql_rollback_cont(&failed, m, co_await conn.Wait(status));
      break;
  }
  conn.Disarm();
  co_return rc != 0 ? rc : failed;
}

}  // namespace

asio::awaitable<bool> Mysql::ExecTx(std::string msg, TxBody f, std::string reconcile) {
  std::string err = kNoPool;
  detail::Lease lease;
  if (DB) lease = co_await DB->Acquire(DB->QueryDeadline(), err);
  if (lease && co_await txStep(*DB, *lease, TxStep::kBegin) != 0) {
    err = lease->Failure();
    lease->MarkBroken();
    lease = detail::Lease{};
  }
  if (!lease) {
    failed(msg + " 获取事务错误 " + err);
    co_return false;
  }
  Tx tx(std::move(lease));
  detail::Connection& conn = *tx.conn;
  bool commit = false;
  std::exception_ptr thrown;
  try {
    commit = co_await f(tx);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown || !commit) {
    if (co_await txStep(*DB, conn, TxStep::kRollback) != 0) {
      failed(msg + " 事务回滚错误 " + conn.Failure());
      conn.MarkBroken();  // its transaction state is unknown: never reuse it
    }
    if (thrown) std::rethrow_exception(thrown);
    co_return false;
  }
  if (co_await txStep(*DB, conn, TxStep::kCommit) != 0) {
    const std::string failure = conn.Failure();
    failed(msg + " 提交事务错误 " + failure);
    // A failure of the link rather than one the server reported: the COMMIT
    // may have taken effect without its answer arriving.
    if (conn.Broken()) zxlog::PlainLine(msg + " commit outcome unknown " + reconcile + ": " + failure);
    conn.MarkBroken();
    co_return false;
  }
  co_return true;
}

}  // namespace zxbase::mysql
