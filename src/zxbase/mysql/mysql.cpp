#include "zxbase/mysql/mysql.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <errmsg.h>

#include "zxbase/mysql/pool.h"
#include "zxlog/plainlog.h"

namespace zxbase::mysql {

// A transaction holds its connection until ExecTx ends it.
class Tx {
 public:
  explicit Tx(detail::Lease lease) : conn(std::move(lease)) {}
  detail::Lease conn;
};

namespace {

constexpr std::int64_t kDefaultMaxOpen = 30;
constexpr std::int64_t kDefaultMaxIdle = 6;
constexpr std::chrono::hours kConnLifetime{4};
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
// or one borrowed from the pool until this object goes away.
struct Execution {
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

void run(detail::Pool* pool, Tx* tx, std::string_view q, const Args& args, Execution& ex) {
  if (tx != nullptr) {
    ex.conn = &*tx->conn;
  } else if (pool == nullptr) {
    ex.error = kNoPool;
    return;
  } else {
    ex.lease = pool->Acquire(ex.error);
    if (!ex.lease) return;
    ex.conn = &*ex.lease;
  }
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  // A cached statement whose result columns changed under it (the table was
  // altered) is refused by the client before any row is read: it is prepared
  // afresh once and run again.
  for (int attempt = 0;; ++attempt) {
    MYSQL_STMT* stmt = ex.conn->Prepare(q, ex.error);
    if (stmt == nullptr) return;
    ex.prepared = true;
    unsigned long want = mysql_stmt_param_count(stmt);
    if (want != args.size()) {
      ex.error = "sql: expected " + std::to_string(want) + " arguments, got " +
                 std::to_string(args.size());
      return;
    }
    if (bindParams(stmt, args, binds, lengths) && mysql_stmt_execute(stmt) == 0) {
      ex.stmt = stmt;
      return;
    }
    bool retry = attempt == 0 && mysql_stmt_errno(stmt) == CR_NEW_STMT_METADATA;
    if (!retry) ex.error = ex.conn->Failure(stmt);
    ex.conn->Forget(q);
    if (!retry) return;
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

void Mysql::Init() {
  if (MaxOpenConns <= 0) MaxOpenConns = kDefaultMaxOpen;
  if (MaxIdleConns <= 0) MaxIdleConns = kDefaultMaxIdle;
  detail::Settings settings;
  if (std::string err = detail::ParseAddress(Address, settings); !err.empty()) {
    zxlog::PlainLine(err);
    return;
  }
  settings.user = UserName;
  settings.password = PassWord;
  settings.database = DBName;
  DB = std::make_unique<detail::Pool>(std::move(settings), MaxOpenConns, MaxIdleConns,
                                      kConnLifetime);
  std::string err;
  if (!DB->Acquire(err)) zxlog::PlainLine(err);
}

RowList Mysql::SelectBySql(std::string_view q, const Args& args) {
  return Select(0, nullptr, nullptr, q, args);
}

RowList Mysql::Query(std::string_view query, const Args& args) {
  return Select(0, nullptr, nullptr, query, args);
}

RowList Mysql::SelectBySqlByTx(Tx* tx, std::string_view q, const Args& args) {
  return Select(0, nullptr, tx, q, args);
}

RowList Mysql::Select(std::int64_t bath, const std::function<bool(const Rows&)>& f, Tx* tx,
                      std::string_view q, const Args& args) {
  Execution ex;
  run(DB.get(), tx, q, args, ex);
  if (ex.stmt == nullptr) {
    zxlog::PlainLine(ex.error);
    return std::nullopt;
  }
  MYSQL_STMT* stmt = ex.stmt;
  Rows rows;
  const unsigned count = mysql_stmt_field_count(stmt);
  if (count == 0) return rows;  // a statement without a result set

  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) {
    zxlog::PlainLine(ex.conn->Failure(stmt));
    ex.conn->Forget(q);
    return std::nullopt;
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
    zxlog::PlainLine(ex.conn->Failure(stmt));
    ex.conn->Forget(q);
    return std::nullopt;
  }

  bool complete = false;
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) {
      complete = true;
      break;
    }
    if (rc == 1 || (rc == MYSQL_DATA_TRUNCATED && !fetchTruncated(stmt, columns, binds))) {
      zxlog::PlainLine(ex.conn->Failure(stmt));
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
  if (complete) {
    mysql_stmt_free_result(stmt);
  } else {
    ex.conn->Forget(q);  // closing it also discards the rows left unread
  }
  return rows;
}

ExecOutcome Mysql::ExecBySqlByTx(Tx* tx, std::string_view q, const Args& args) {
  Execution ex;
  run(DB.get(), tx, q, args, ex);
  if (ex.stmt == nullptr) {
    zxlog::PlainLine(ex.prepared ? argsText(args) + " " + ex.error : ex.error);
    return {std::nullopt, std::move(ex.error)};
  }
  ExecResult result{static_cast<std::int64_t>(mysql_stmt_affected_rows(ex.stmt)),
                    static_cast<std::int64_t>(mysql_stmt_insert_id(ex.stmt))};
  if (mysql_stmt_field_count(ex.stmt) > 0) ex.conn->Forget(q);  // drops the unread result set
  return {result, {}};
}

std::int64_t Mysql::UpdateOrDeleteBySqlByTx(Tx* tx, std::string_view q, const Args& args) {
  ExecOutcome out = ExecBySqlByTx(tx, q, args);
  if (!out.result) {
    zxlog::PlainLine(out.error);
    return -1;
  }
  return out.result->RowsAffected;
}

std::pair<std::int64_t, std::int64_t> Mysql::InsertBatch(std::string_view tableName,
                                                         const std::vector<std::string>& fields,
                                                         const Args& values) {
  return insertOrReplaceBatchByTx(nullptr, "INSERT", "", tableName, fields, values);
}

std::pair<std::int64_t, std::int64_t> Mysql::InsertBatchByTx(Tx* tx, std::string_view tableName,
                                                             const std::vector<std::string>& fields,
                                                             const Args& values) {
  return insertOrReplaceBatchByTx(tx, "INSERT", "", tableName, fields, values);
}

std::pair<std::int64_t, std::int64_t> Mysql::insertOrReplaceBatchByTx(
    Tx* tx, std::string_view kind, std::string_view modifier, std::string_view tableName,
    const std::vector<std::string>& fields, const Args& values) {
  if (fields.empty()) {
    zxlog::PlainLine("sql: no fields given for the insert into " + std::string(tableName));
    return {-1, -1};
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
  ExecOutcome out = ExecBySqlByTx(tx, q, values);
  if (!out.result) return {-1, -1};
  return {out.result->RowsAffected, out.result->LastInsertId};
}

bool Mysql::ExecTx(std::string_view msg, const std::function<bool(Tx& tx)>& f) {
  const std::string label(msg);
  std::string err = kNoPool;
  detail::Lease lease = DB ? DB->Acquire(err) : detail::Lease{};
  if (lease && mysql_real_query(lease->Handle(), "START TRANSACTION", 17) != 0) {
    err = lease->Failure();
    lease->MarkBroken();
    lease = detail::Lease{};
  }
  if (!lease) {
    zxlog::PlainLine(label + " 获取事务错误 " + err);
    return false;
  }
  Tx tx(std::move(lease));
  detail::Connection& conn = *tx.conn;
  auto rollback = [&] {
    if (mysql_rollback(conn.Handle()) != 0) {
      zxlog::PlainLine(label + " 事务回滚错误 " + conn.Failure());
      conn.MarkBroken();  // its transaction state is unknown: never reuse it
    }
  };
  bool commit = false;
  try {
    commit = f(tx);
  } catch (...) {
    rollback();
    throw;
  }
  if (!commit) {
    rollback();
    return false;
  }
  if (mysql_commit(conn.Handle()) != 0) {
    zxlog::PlainLine(label + " 提交事务错误 " + conn.Failure());
    conn.MarkBroken();
    return false;
  }
  return true;
}

}  // namespace zxbase::mysql
