#include "zxbase/mysql/mysql.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <errmsg.h>
#include <mysqld_error.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/metrics/metrics.h"
#include "zxbase/common/addresses.h"
#include "zxbase/mysql/cluster.h"
#include "zxbase/mysql/pool.h"
#include "zxlog/plainlog.h"

namespace zxbase::mysql {

namespace asio = boost::asio;

// A transaction holds its connection until RunTx ends it.
struct Tx::State {
  detail::Lease conn;
  // The transaction's name for its log lines ("<msg> 获取事务错误 <err>").
  std::string msg;
  // Where START TRANSACTION stands: sent with the first statement, which
  // has not run yet; sent and answered; or failed (nothing to roll back).
  enum class Begin { kPending, kSent, kFailed };
  Begin begin = Begin::kSent;
  std::optional<Witness> witness;
  // Statements on the transaction use this deadline instead of one of their
  // own (the statements that settle a COMMIT share one).
  std::optional<detail::Deadline> deadline;
};

Tx::Tx(std::unique_ptr<State> state) : s_(std::move(state)) {}
Tx::~Tx() = default;

void Tx::SetWitness(Witness w) { s_->witness = std::move(w); }

Session Tx::GetSession() const {
  if (!s_->conn) return {};
  return {s_->conn->ThreadId(), s_->conn->ServerStarted(), s_->conn->Node()};
}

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

const std::string& textOf(const Arg& a) {
  if (const auto* c = std::get_if<Cuttable>(&a)) return c->text;
  return std::get<std::string>(a);
}

// How arguments travel: bound to a prepared statement, or written into a
// statement's text as literals.
enum class Sent { kBound, kLiteral };

// The most bytes an argument takes: bound, a text with its length prefix and
// an integer its eight; as a literal, a text escaped (each byte at most two)
// between quotes and an integer's digits.
std::size_t argSize(const Arg& a, Sent sent) {
  if (std::holds_alternative<std::int64_t>(a)) return sent == Sent::kBound ? 8 : 20;
  return sent == Sent::kBound ? textOf(a).size() + 9 : 2 * textOf(a).size() + 2;
}

// The arguments of a statement made to fit `maxPacket`, by cutting its
// Cuttable texts; nothing when they fit as they are (or cutting cannot help).
// `overhead` is what the packet holds besides the arguments.
std::optional<Args> fitted(const Args& args, std::uint64_t maxPacket, Sent how,
                           std::size_t overhead) {
  // Room for the protocol's framing.
  constexpr std::size_t kSlack = 1024;
  std::size_t fixed = overhead + kSlack;
  std::size_t total = fixed;
  auto packetSize = [how](const Arg& a) { return argSize(a, how); };
  std::vector<std::size_t> cuttable;
  for (std::size_t i = 0; i < args.size(); ++i) {
    total += packetSize(args[i]);
    if (std::holds_alternative<Cuttable>(args[i])) {
      cuttable.push_back(i);
    } else {
      fixed += packetSize(args[i]);
    }
  }
  if (total <= maxPacket || cuttable.empty() || fixed >= maxPacket) return std::nullopt;
  // The room left is shared out shortest first: a text within its share
  // stays whole and leaves the rest of its share to the longer ones.
  std::sort(cuttable.begin(), cuttable.end(), [&](std::size_t a, std::size_t b) {
    return packetSize(args[a]) < packetSize(args[b]);
  });
  Args out = args;
  std::size_t room = static_cast<std::size_t>(maxPacket) - fixed;
  for (std::size_t k = 0; k < cuttable.size(); ++k) {
    const std::size_t i = cuttable[k];
    const std::size_t share = room / (cuttable.size() - k);
    const std::size_t need = packetSize(args[i]);
    if (need <= share) {
      room -= need;
      continue;
    }
    const std::string& text = textOf(args[i]);
    const std::size_t frame = how == Sent::kBound ? 9 : 2;
    const std::size_t keep = share > frame ? share - frame : 0;
    out[i] = Cuttable{CutText(text, how == Sent::kBound ? keep : keep / 2)};
    room -= share;
    zxlog::PlainLine("mysql: argument " + std::to_string(i + 1) + " cut from " +
                     std::to_string(text.size()) + " to " +
                     std::to_string(textOf(out[i]).size()) +
                     " bytes to fit the server's max_allowed_packet of " +
                     std::to_string(maxPacket));
  }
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
  std::optional<Args> fitted;  // the arguments as sent, when they had to be cut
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
    if (!std::holds_alternative<std::int64_t>(args[i])) {
      const std::string* s = &textOf(args[i]);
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

// Sends the START TRANSACTION that `state` still owes, on its own; false
// with `error` set (and the transaction's line logged) when it failed.
asio::awaitable<bool> begin(std::chrono::milliseconds limit, Tx::State& state, std::string& error);

detail::Deadline queryDeadline(std::chrono::milliseconds limit) {
  return {detail::Clock::now() + limit, limit, "no answer"};
}

// The cluster's writer, waiting for one until `deadline`; null with `error`
// when none was named by then.
asio::awaitable<detail::Pool*> awaitWriter(detail::Cluster& cluster, const detail::Deadline& deadline,
                                           std::string& error) {
  detail::Pool* pool = co_await cluster.AwaitWriter(deadline);
  if (pool == nullptr) {
    error = "mysql cluster " + cluster.Addresses() + ": no synced node within " +
            detail::DurationText(deadline.limit);
  }
  co_return pool;
}

// The statement goes to the transaction's connection, or to one borrowed
// from `single` or from the writer of `cluster`.
struct Target {
  detail::Pool* single = nullptr;
  detail::Cluster* cluster = nullptr;
  std::chrono::milliseconds limit{0};  // QueryTimeout
};

asio::awaitable<void> run(Target target, Tx::State* tx, const std::string& q,
                          const Args& args, Execution& ex) {
  if (tx != nullptr) {
    Tx::State& state = *tx;
    ex.conn = &*state.conn;
    // A transaction exists only on a pool.
    if (state.begin != Tx::State::Begin::kSent) {
      // Awaited on its own: g++ 12 miscompiles a co_await inside && or ||.
      const bool begun = co_await begin(target.limit, state, ex.error);
      if (!begun) co_return;
    }
    ex.conn->Arm(state.deadline ? *state.deadline : queryDeadline(target.limit));
  } else if (target.single == nullptr && target.cluster == nullptr) {
    ex.error = kNoPool;
    co_return;
  } else {
    const detail::Deadline deadline = queryDeadline(target.limit);
    detail::Pool* pool = target.single;
    if (target.cluster != nullptr) {
      pool = co_await awaitWriter(*target.cluster, deadline, ex.error);
      if (pool == nullptr) co_return;
    }
    ex.lease = co_await pool->Acquire(deadline, ex.error);
    if (!ex.lease) co_return;
    ex.conn = &*ex.lease;
    ex.conn->Arm(deadline);
  }
  // The execute packet's own bytes: command, statement id, flags, iteration
  // count, null bitmap, types.
  ex.fitted = fitted(args, ex.conn->MaxPacket(), Sent::kBound,
                     11 + (args.size() + 7) / 8 + 2 * args.size());
  const Args& sent = ex.fitted ? *ex.fitted : args;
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
    if (bindParams(stmt, sent, binds, lengths) && co_await execute(*ex.conn, stmt) == 0) {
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

std::string CutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::string mark = "...[cut from " + std::to_string(text.size()) + " bytes]";
  std::string out(text.substr(0, limit > mark.size() ? limit - mark.size() : 0));
  out += mark;
  return out;
}

std::string ArgsSizes(const Args& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    if (std::holds_alternative<std::int64_t>(args[i])) {
      out += "int";
    } else {
      out += std::to_string(textOf(args[i]).size()) + " bytes";
    }
  }
  out += ']';
  return out;
}

Mysql::Mysql() = default;
Mysql::~Mysql() = default;

asio::awaitable<void> Mysql::Init() {
  if (MaxOpenConns <= 0) MaxOpenConns = kDefaultMaxOpen;
  if (MaxIdleConns <= 0) MaxIdleConns = kDefaultMaxIdle;
  if (ConnectTimeout <= ConnectTimeout.zero()) ConnectTimeout = kDefaultConnectTimeout;
  if (QueryTimeout <= QueryTimeout.zero()) QueryTimeout = kDefaultQueryTimeout;
  detail::Settings base;
  base.user = UserName;
  base.password = PassWord;
  base.database = DBName;
  base.connectTimeout = ConnectTimeout;
  base.queryTimeout = QueryTimeout;
  const std::vector<std::string> addresses = SplitAddresses(Address);
  std::vector<std::shared_ptr<detail::Pool>> nodes;
  for (const std::string& address : addresses) {
    detail::Settings settings = base;
    settings.syncWait = addresses.size() > 1;
    if (std::string err = detail::ParseAddress(address, settings); !err.empty()) {
      zxlog::PlainLine(err);
      co_return;
    }
    nodes.push_back(std::make_shared<detail::Pool>(std::move(settings), MaxOpenConns, MaxIdleConns,
                                                   kConnLifetime));
  }
  if (nodes.size() > 1) {
    cluster_ = std::make_shared<detail::Cluster>(nodes, base);
    for (const auto& node : nodes) {
      node->OnTrouble = [cluster = cluster_.get(), pool = node.get()] { cluster->Suspect(pool); };
    }
    std::string err;
    const detail::Deadline deadline{detail::Clock::now() + ConnectTimeout, ConnectTimeout, "no connection"};
    if (co_await awaitWriter(*cluster_, deadline, err) == nullptr) failed(err);
    co_return;
  }
  DB = nodes.empty() ? std::make_shared<detail::Pool>(base, MaxOpenConns, MaxIdleConns, kConnLifetime)
                     : std::move(nodes.front());
  std::string err;
  detail::Lease test = co_await DB->Acquire(DB->ConnectDeadline(), err);
  if (!test) failed(err);
}

bool Mysql::Clustered() const { return cluster_ != nullptr; }

std::string Mysql::Writer() const {
  if (!cluster_) return Address;
  detail::Pool* pool = cluster_->Writer();
  return pool == nullptr ? std::string() : pool->Address();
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
  const Target target{DB.get(), cluster_.get(), QueryTimeout};
  co_await run(target, tx != nullptr ? tx->s_.get() : nullptr, q, args, ex);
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
  const Target target{DB.get(), cluster_.get(), QueryTimeout};
  co_await run(target, tx != nullptr ? tx->s_.get() : nullptr, q, args, ex);
  if (ex.stmt == nullptr) {
    failed(ex.prepared ? ArgsSizes(ex.fitted ? *ex.fitted : args) + " " + ex.error : ex.error);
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

asio::awaitable<int> txStep(std::chrono::milliseconds limit, detail::Connection& conn, TxStep step) {
  static constexpr std::string_view kText[] = {"START TRANSACTION", "COMMIT", "ROLLBACK"};
  conn.Arm(queryDeadline(limit));
  const int rc = co_await conn.RunText(kText[static_cast<int>(step)]);
  conn.Disarm();
  co_return rc;
}

// Whether a transaction whose `step` failed on `conn` may be run again: a
// deadlock or certification failure (1213) at any step; before the COMMIT,
// also a node not ready (1047) or a lost link (not a missed deadline, which
// a new attempt would only repeat); at START TRANSACTION, also a node that
// could not catch up with the cluster in time (1205, from wsrep_sync_wait).
enum class Failed { kBegin, kBody, kCommit };

bool mayRetry(const detail::Connection& conn, Failed step) {
  const unsigned code = conn.LastCode();
  if (code == ER_LOCK_DEADLOCK) return true;
  if (step == Failed::kCommit) return false;
  if (step == Failed::kBegin && code == ER_LOCK_WAIT_TIMEOUT) return true;
  return code == ER_UNKNOWN_COM_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR ||
         code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR;
}

// A server's start as two connections read it may differ by a second or two.
constexpr std::int64_t kStartTolerance = 2;
// How often Settle looks whether the ended session has left the process list.
constexpr std::chrono::milliseconds kGonePoll{10};

const char* endText(TxEnd end) { return end == TxEnd::kCommitted ? "committed" : "rolled back"; }

// A START TRANSACTION that failed leaves the connection in no known state.
void beginFailed(Tx::State& state, const std::string& error) {
  state.begin = Tx::State::Begin::kFailed;
  state.conn->MarkBroken();
  zxlog::PlainLine(state.msg + " 获取事务错误 " + error);
}

asio::awaitable<bool> begin(std::chrono::milliseconds limit, Tx::State& state, std::string& error) {
  if (state.begin == Tx::State::Begin::kFailed) {
    error = "sql: the transaction did not start";
    co_return false;
  }
  const int rc = co_await txStep(limit, *state.conn, TxStep::kBegin);
  if (rc == 0) {
    state.begin = Tx::State::Begin::kSent;
    co_return true;
  }
  error = state.conn->Failure();
  beginFailed(state, error);
  co_return false;
}

// Appends `a` to a statement's text as a literal: a text quoted and escaped
// as the connection's character set and SQL mode need.
bool appendLiteral(std::string& out, MYSQL* m, const Arg& a) {
  if (const auto* i = std::get_if<std::int64_t>(&a)) {
    out += std::to_string(*i);
    return true;
  }
  const std::string& text = textOf(a);
  const std::size_t at = out.size();
  out.resize(at + 2 * text.size() + 2);
  out[at] = '\'';
  const unsigned long n = mysql_real_escape_string(m, out.data() + at + 1, text.data(), text.size());
  if (n == static_cast<unsigned long>(-1)) return false;
  out.resize(at + 1 + n);
  out += '\'';
  return true;
}

// The rows of a text result, every column as its text.
Rows textRows(MYSQL_RES* res) {
  Rows rows;
  const unsigned count = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    Row& out = rows.emplace_back();
    for (unsigned i = 0; i < count; ++i) {
      std::string name(fields[i].name, fields[i].name_length);
      if (row[i] == nullptr) {
        out.insert_or_assign(std::move(name), Value{});
      } else {
        out.insert_or_assign(std::move(name), std::string(row[i], lengths[i]));
      }
    }
  }
  return rows;
}

}  // namespace

asio::awaitable<BatchOutcome> Mysql::BatchByTx(Tx& tx, std::vector<Statement> statements) {
  BatchOutcome out;
  if (statements.empty()) co_return out;
  Tx::State& state = *tx.s_;
  detail::Connection& conn = *state.conn;
  MYSQL* m = conn.Handle();
  // The arguments of all the statements are fitted together: the batch is one packet.
  Args all;
  std::vector<std::size_t> counts;  // arguments per statement
  std::size_t overhead = 32;
  for (Statement& st : statements) {
    overhead += st.q.size() + 1;
    counts.push_back(st.args.size());
    for (Arg& a : st.args) all.push_back(std::move(a));
  }
  std::optional<Args> fit = fitted(all, conn.MaxPacket(), Sent::kLiteral, overhead);
  const Args& sent = fit ? *fit : all;
  const bool withBegin = state.begin == Tx::State::Begin::kPending;
  std::string text = withBegin ? "START TRANSACTION;" : "";
  std::size_t next = 0;
  for (const Statement& st : statements) {
    for (char c : st.q) {
      if (c != '?') {
        text += c;
      } else if (next == sent.size() || !appendLiteral(text, m, sent[next++])) {
        out.error = "sql: the arguments do not match the batch's placeholders";
        failed(out.error);
        co_return out;
      }
    }
    text += ';';
  }
  text.pop_back();
  if (next != sent.size()) {
    out.error = "sql: the arguments do not match the batch's placeholders";
    failed(out.error);
    co_return out;
  }
  if (state.begin == Tx::State::Begin::kFailed) {
    out.error = "sql: the transaction did not start";
    failed(out.error);
    co_return out;
  }
  if (withBegin) state.begin = Tx::State::Begin::kFailed;  // until its answer comes

  conn.Arm(state.deadline ? *state.deadline : queryDeadline(QueryTimeout));
  int rc = co_await conn.SendText(text);
  int status = 0;
  for (;;) {
    if (rc != 0) {
      out.error = conn.Failure();
      break;
    }
    MYSQL_RES* res = nullptr;
    status = mysql_store_result_start(&res, m);
    while (status != 0) status = mysql_store_result_cont(&res, m, co_await conn.Wait(status));
    if (res == nullptr && mysql_field_count(m) > 0) {
      out.error = conn.Failure();
      break;
    }
    StatementResult result{static_cast<std::int64_t>(mysql_affected_rows(m)),
                           static_cast<std::int64_t>(mysql_insert_id(m)), {}};
    if (res != nullptr) {
      result.rows = textRows(res);
      mysql_free_result(res);
    }
    if (state.begin == Tx::State::Begin::kFailed && withBegin) {
      state.begin = Tx::State::Begin::kSent;
    } else {
      out.results.push_back(std::move(result));
    }
    if (!mysql_more_results(m)) break;
    status = mysql_next_result_start(&rc, m);
    while (status != 0) status = mysql_next_result_cont(&rc, m, co_await conn.Wait(status));
    if (rc == -1) break;  // no more results
  }
  conn.Disarm();
  if (out.error.empty()) co_return out;
  if (state.begin == Tx::State::Begin::kFailed) {
    beginFailed(state, out.error);
    failed(out.error);
    co_return out;
  }
  // The failed statement's arguments, by their sizes.
  const std::size_t failedAt = std::min(out.results.size(), counts.size() - 1);
  std::size_t from = 0;
  for (std::size_t i = 0; i < failedAt; ++i) from += counts[i];
  const Args failedArgs(sent.begin() + static_cast<std::ptrdiff_t>(from),
                        sent.begin() + static_cast<std::ptrdiff_t>(from + counts[failedAt]));
  failed(ArgsSizes(failedArgs) + " " + out.error);
  co_return out;
}

asio::awaitable<bool> Mysql::ExecTx(std::string msg, TxBody f, std::string reconcile) {
  co_return co_await RunTx(std::move(msg), std::move(f), std::move(reconcile)) == TxEnd::kCommitted;
}

asio::awaitable<TxEnd> Mysql::RunTx(std::string msg, TxBody f, std::string reconcile) {
  std::string err = kNoPool;
  detail::Lease lease;
  const detail::Deadline deadline = queryDeadline(QueryTimeout);
  detail::Pool* pool = DB.get();
  if (cluster_) pool = co_await awaitWriter(*cluster_, deadline, err);
  if (pool != nullptr) lease = co_await pool->Acquire(deadline, err);
  if (!lease) {
    failed(msg + " 获取事务错误 " + err);
    co_return TxEnd::kRolledBack;
  }
  auto state = std::make_unique<Tx::State>();
  state->conn = std::move(lease);
  state->msg = msg;
  // START TRANSACTION goes out with the body's first statement.
  state->begin = Tx::State::Begin::kPending;
  Tx tx(std::move(state));
  detail::Connection& conn = *tx.s_->conn;
  conn.ClearLastCode();
  bool commit = false;
  std::exception_ptr thrown;
  try {
    commit = co_await f(tx);
  } catch (...) {
    thrown = std::current_exception();
  }
  const Tx::State::Begin begun = tx.s_->begin;
  if (thrown || !commit) {
    // Read before the rollback, whose own failure would hide it.
    const bool retry = mayRetry(conn, begun == Tx::State::Begin::kFailed ? Failed::kBegin : Failed::kBody);
    // A transaction that never started has nothing to roll back.
    int rolledBack = 0;
    if (begun == Tx::State::Begin::kSent) rolledBack = co_await txStep(QueryTimeout, conn, TxStep::kRollback);
    if (rolledBack != 0) {
      failed(msg + " 事务回滚错误 " + conn.Failure());
      conn.MarkBroken();  // its transaction state is unknown: never reuse it
    }
    if (thrown) std::rethrow_exception(thrown);
    co_return retry ? TxEnd::kRetry : TxEnd::kRolledBack;
  }
  if (begun == Tx::State::Begin::kPending) co_return TxEnd::kCommitted;  // it ran no statement
  if (begun == Tx::State::Begin::kFailed) co_return TxEnd::kRolledBack;
  conn.ClearLastCode();
  if (co_await txStep(QueryTimeout, conn, TxStep::kCommit) == 0) co_return TxEnd::kCommitted;
  const std::string failure = conn.Failure();
  failed(msg + " 提交事务错误 " + failure);
  // An error a single server reported: the COMMIT did not take effect. On
  // a node of a cluster only a certification failure (1213) says so: with
  // any other (the node leaving the primary component as it replicated),
  // the cluster may have ordered the write set all the same, and the COMMIT
  // is settled like one whose link was lost.
  if (!conn.Broken() && (!cluster_ || conn.LastCode() == ER_LOCK_DEADLOCK)) {
    const bool retry = mayRetry(conn, Failed::kCommit);
    conn.MarkBroken();
    co_return retry ? TxEnd::kRetry : TxEnd::kRolledBack;
  }
  conn.MarkBroken();
  // The link failed: the COMMIT may have taken effect without its answer
  // arriving. The connection is closed first, then its session settled.
  const Session session = tx.GetSession();
  std::optional<Witness> witness = std::move(tx.s_->witness);
  tx.s_->conn = detail::Lease{};
  TxEnd end = TxEnd::kUnknown;
  if (witness) end = co_await Settle(session, std::move(*witness));
  if (end == TxEnd::kUnknown) {
    zxlog::PlainLine(msg + " commit outcome unknown " + reconcile + ": " + failure);
  } else {
    zxlog::PlainLine(msg + " commit outcome settled: " + endText(end) + " " + reconcile);
  }
  co_return end;
}

namespace {

// Ends session `id` from `conn` and waits, until `deadline`, for it to leave
// the process list; the error text when that could not be done.
asio::awaitable<std::string> endSession(detail::Connection& conn, std::uint64_t thread,
                                        const detail::Deadline& deadline, const std::string& late) {
  const std::string id = std::to_string(thread);
  int rc = co_await conn.RunText("KILL CONNECTION " + id);
  if (rc != 0 && rc != ER_NO_SUCH_THREAD) co_return conn.Failure();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    MYSQL_RES* res = nullptr;
    rc = co_await conn.RunText("SELECT 1 FROM information_schema.PROCESSLIST WHERE ID=" + id, &res);
    const bool present = res != nullptr && mysql_num_rows(res) > 0;
    if (res != nullptr) mysql_free_result(res);
    if (rc != 0) co_return conn.Failure();
    if (!present) co_return std::string();
    if (detail::Clock::now() + kGonePoll >= deadline.at) co_return late;
    pause.expires_after(kGonePoll);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<TxEnd> Mysql::Settle(Session session, Witness w) {
  const std::string what = "settling session " + std::to_string(session.thread) +
                           (session.node.empty() ? "" : " on " + session.node) + ": ";
  detail::Pool* pool = DB.get();
  if (cluster_) {
    pool = nullptr;
    for (const auto& node : cluster_->Nodes()) {
      if (node->Address() == session.node) pool = node.get();
    }
    if (pool == nullptr) {
      failed(what + "not a node of " + cluster_->Addresses());
      co_return TxEnd::kUnknown;
    }
  }
  if (pool == nullptr) {
    failed(what + kNoPool);
    co_return TxEnd::kUnknown;
  }
  const detail::Deadline deadline = pool->QueryDeadline();
  std::string err;
  detail::Lease lease = co_await pool->Acquire(deadline, err);
  if (!lease) {
    failed(what + err);
    co_return TxEnd::kUnknown;
  }
  lease->Arm(deadline);
  // A restart since then ended the session (and with it its transaction), and
  // its thread id may name another session now.
  if (std::abs(lease->ServerStarted() - session.serverStarted) <= kStartTolerance) {
    err = co_await endSession(*lease, session.thread, deadline, pool->MissedText(deadline));
  }
  lease->Disarm();
  if (!err.empty()) {
    failed(what + err);
    co_return TxEnd::kUnknown;
  }
  auto state = std::make_unique<Tx::State>();
  state->conn = std::move(lease);
  state->deadline = deadline;
  Tx tx(std::move(state));
  RowList rows = co_await SelectBySqlByTx(&tx, std::move(w.q), std::move(w.args));
  if (!rows) co_return TxEnd::kUnknown;
  co_return rows->empty() ? TxEnd::kRolledBack : TxEnd::kCommitted;
}

}  // namespace zxbase::mysql
