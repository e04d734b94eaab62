/*
 * Runs the account tool's SQL and turns the answers into outcomes and texts that the commands can
 * print. The MySQL layer consists of coroutines; the Store's methods start them through run and
 * wait for the result, so callers see plain functions. When a call fails, its result only says so
 * and the reason goes to the layer's log: LastLine keeps the last line logged, and failed joins it
 * to what was being attempted to form the error text. Changes that belong together run as a
 * transaction body, whose bool result says whether to commit.
 */
#include "admin/store.h"

#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "common/db/db.h"
#include "platform/await/run.h"
#include "zxbase/mysql/mysql.h"
#include "zxlog/logger.h"
#include "zxlog/plainlog.h"

namespace admin {
namespace {

using zxbase::mysql::Args;
using zxbase::mysql::Row;
using zxbase::mysql::RowList;
using zxbase::mysql::Tx;

// Keeps the message of the last line the MySQL layer logged, so that a
// failure can be explained to the operator in one sentence.
class LastLine : public zxlog::Output {
 public:
  // Reduces a JSON log record to its msg text and keeps any other line whole, trimmed. The
  // error_code overload of parse is needed because plain text is normal input here and must not
  // throw.
  std::optional<std::string> Write(std::string_view line) override {
    std::string message(zxlog::TrimSpace(line));
    boost::system::error_code ec;
    boost::json::value record = boost::json::parse(message, ec);
    if (!ec && record.is_object()) {
      if (const auto* msg = record.as_object().if_contains("msg"); msg && msg->is_string()) {
        message = std::string(msg->as_string());
      }
    }
    std::lock_guard lock(mu_);
    last_ = std::move(message);
    return std::nullopt;
  }
  // Empties last_ as it reads, so that the line behind one failure is not given as the cause of a
  // later one.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(last_, {});
  }

 private:
  std::mutex mu_;
  std::string last_;
};

// Sets up the capture once per process, on the first call, because the lambda initialises a
// static. It uses `logger`, which therefore has to be declared first. The logger owns the
// LastLine, and as it is never deleted, the raw pointer stays valid.
LastLine& layerLines() {
  static zxlog::Logger* logger = new zxlog::Logger();  // lives until the process ends
  static LastLine* lines = [] {
    auto out = std::make_unique<LastLine>();
    LastLine* raw = out.get();
    std::vector<std::unique_ptr<zxlog::Output>> outputs;
    outputs.push_back(std::move(out));
    logger->SetOutputs(std::move(outputs));
    zxlog::RedirectPlainLines(logger);
    return raw;
  }();
  return *lines;
}

// A column missing from the row gives an empty text here and 0 in integer, not an error. A renamed
// alias in a query would therefore show up as blank or zero, so change both places together.
std::string text(const Row& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? "" : zxbase::ToText(it->second);
}

std::int64_t integer(const Row& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? 0 : zxbase::ToInt64(it->second);
}

}  // namespace

Store::Store(std::unique_ptr<boost::asio::io_context> io, std::unique_ptr<zxbase::mysql::Mysql> db)
    : io_(std::move(io)), db_(std::move(db)) {}
Store::~Store() = default;

// Drives one coroutine on the store's own io_context and hands back its result. Transaction bodies
// are already running inside such a call, so they co_await db_ directly instead of calling this.
template <class T>
T Store::run(boost::asio::awaitable<T, boost::asio::any_io_executor> task) {
  return platform::RunToCompletion(*io_, std::move(task));
}

std::unique_ptr<Store> Store::Open(const db::Mysql& settings, std::string& error) {
  // Sets up the capture before the database handle exists, so that connection errors are caught,
  // and drops any line left over.
  layerLines().Take();
  std::unique_ptr<zxbase::mysql::Mysql> handle = db::NewMysql(settings);
  handle->MaxOpenConns = 2;
  handle->MaxIdleConns = 2;
  std::unique_ptr<Store> store(
      new Store(std::make_unique<boost::asio::io_context>(), std::move(handle)));
  store->run(store->db_->Init());
  // The first query decides whether MySQL can be used at all. Its answer, the default database, is
  // kept for CheckAccountTables and may be empty.
  RowList rows = store->run(store->db_->Query("SELECT DATABASE() AS name"));
  if (!rows || rows->empty()) {
    error = "cannot use MySQL at \"" + settings.Address + "\": " + layerLines().Take();
    return nullptr;
  }
  store->database_ = text(rows->front(), "name");
  return store;
}

// Returns kFailed so that a method can end with "return failed(...)"; some callers want only the
// text. Call it before the next database call, whose log lines could replace the cause.
Outcome Store::failed(const std::string& what) {
  std::string cause = layerLines().Take();
  error_ = cause.empty() ? what : what + ": " + cause;
  return Outcome::kFailed;
}

std::string Store::CheckAccountTables() {
  // With thirdparty as the default database, `user` and thirdparty.user are the same table, so
  // there is nothing to compare.
  if (database_ == "thirdparty") return "";
  RowList rows =
      run(db_->Query("SELECT TABLE_TYPE AS type FROM information_schema.TABLES "
                     "WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME='user'"));
  if (!rows) {
    failed("cannot read the default database's tables");
    return error_;
  }
  const std::string name = database_.empty() ? "(none)" : database_;
  if (rows->empty()) {
    return "the default database " + name +
           " has no table `user`, where the gateway checks callers: create it as a view of "
           "thirdparty.user";
  }
  // A separate table would hold its own accounts: a top-up would reach one of the two and the
  // caller check would read the other.
  if (text(rows->front(), "type") == "VIEW") return "";
  return "the gateway checks callers in " + name +
         ".user, a table apart from thirdparty.user where billing charges them: make " + name +
         ".user a view of thirdparty.user so that both see one account";
}

// No value means that the query failed; error_ is not set then, so the caller has to call failed.
std::optional<bool> Store::exists(const std::string& appid) {
  Args args{appid};
  RowList rows =
      run(db_->SelectBySql("SELECT 1 AS found FROM thirdparty.user WHERE appid=?", args));
  if (!rows) return std::nullopt;
  return !rows->empty();
}

// Looks for the appid and inserts the account in one transaction. The body can only return true or
// false, so it reports an existing account through the captured `outcome`. If that is still
// kFailed after a rollback, the database was at fault and the logged cause is added.
Outcome Store::CreateAccount(const std::string& appid, const std::string& secret,
                             std::int64_t balance) {
  Outcome outcome = Outcome::kFailed;
  zxbase::mysql::TxBody create = [&](Tx& tx) -> boost::asio::awaitable<bool> {
    Args key{appid};
    RowList rows = co_await db_->SelectBySqlByTx(
        &tx, "SELECT 1 AS found FROM thirdparty.user WHERE appid=? FOR UPDATE", key);
    if (!rows) co_return false;
    if (!rows->empty()) {
      outcome = Outcome::kExists;
      co_return false;
    }
    Args values{appid, secret, balance};
    std::vector<std::string> fields{"appid", "secretkey", "amount"};
    auto [rowsAffected, id] = co_await db_->InsertBatchByTx(&tx, "thirdparty.user", fields, values);
    co_return rowsAffected == 1;
  };
  if (run(db_->ExecTx("account create", create))) return Outcome::kDone;
  return outcome == Outcome::kFailed ? failed("account not created") : outcome;
}

Outcome Store::SetSecret(const std::string& appid, const std::string& secret) {
  Args args{secret, appid};
  // Without a transaction (nullptr), the single UPDATE stands for itself.
  std::int64_t n = run(db_->UpdateOrDeleteBySqlByTx(
      nullptr, "UPDATE thirdparty.user SET secretkey=? WHERE appid=?", args));
  if (n < 0) return failed("secret not changed");
  // MySQL may count only rows whose value changed, but a fresh random secret differs from the
  // stored one, so 0 still means that no account matched.
  return n == 0 ? Outcome::kUnknownAppid : Outcome::kDone;
}

// Sets error_ itself on failure. Callers pass the failure on without calling failed again, which
// would find the log line already taken.
std::optional<bool> Store::HasLedger() {
  RowList rows =
      run(db_->Query("SELECT 1 AS found FROM information_schema.TABLES "
                     "WHERE TABLE_SCHEMA='thirdparty' AND TABLE_NAME='topup'"));
  if (!rows) {
    failed("cannot read the tables of thirdparty");
    return std::nullopt;
  }
  return !rows->empty();
}

Outcome Store::Show(const std::string& appid, AccountStats& out) {
  Args args{appid};
  RowList account = run(db_->SelectBySql("SELECT amount FROM thirdparty.user WHERE appid=?", args));
  if (!account) return failed("cannot read thirdparty.user");
  if (account->empty()) return Outcome::kUnknownAppid;
  std::optional<bool> ledger = HasLedger();
  if (!ledger) return Outcome::kFailed;
  out.ledger = *ledger;
  // In MySQL a comparison is 1 or 0, so SUM counts matching rows: codes 0, 0 and 1007 give charged
  // 2 and failed 1. SUM over no rows is NULL, hence COALESCE.
  RowList calls =
      run(db_->SelectBySql("SELECT CAST(COALESCE(SUM(error_code=0),0) AS SIGNED) AS charged, "
                           "CAST(COALESCE(SUM(error_code<>0),0) AS SIGNED) AS failed, "
                           "DATE_FORMAT(MAX(create_time),'%Y-%m-%d %H:%i:%s') AS last "
                           "FROM thirdparty.log WHERE appid=?",
                           args));
  // An aggregate without GROUP BY returns one row even for an account without calls, so an empty
  // result is a failure, not a zero.
  if (!calls || calls->empty()) return failed("cannot read thirdparty.log");
  out.balance = integer(account->front(), "amount");
  out.charged = integer(calls->front(), "charged");
  out.failed = integer(calls->front(), "failed");
  out.lastCall = text(calls->front(), "last");
  // A query on the missing table would fail, so the top-up fields stay as the caller passed them.
  if (!out.ledger) return Outcome::kDone;
  RowList topups = run(
      db_->SelectBySql("SELECT COUNT(*) AS n, CAST(COALESCE(SUM(amount),0) AS SIGNED) AS total, "
                       "DATE_FORMAT(MAX(create_time),'%Y-%m-%d %H:%i:%s') AS last "
                       "FROM thirdparty.topup WHERE appid=?",
                       args));
  if (!topups || topups->empty()) return failed("cannot read thirdparty.topup");
  out.topups = integer(topups->front(), "n");
  out.toppedUp = integer(topups->front(), "total");
  out.lastTopup = text(topups->front(), "last");
  return Outcome::kDone;
}

// Writes the ledger row and raises the balance in one transaction, so that neither stands without
// the other. The body notes in result.outcome why it stops, and RunTx tells how the transaction
// ended. A commit or an unanswered commit overrides the note; otherwise the note decides.
TopupResult Store::TopUp(const Topup& t) {
  TopupResult result;
  // The ledger row goes first: a second top-up with the same reference waits
  // here on the unique key until the first one ends, then finds it and adds
  // nothing.
  zxbase::mysql::TxBody apply = [&](Tx& tx) -> boost::asio::awaitable<bool> {
    Args row{t.appid, t.amount, t.reference, t.note, t.operatorName};
    zxbase::mysql::ExecOutcome inserted = co_await db_->ExecBySqlByTx(
        &tx,
        "INSERT INTO thirdparty.topup (appid, amount, reference, note, operator) "
        "VALUES (?,?,?,?,?) ON DUPLICATE KEY UPDATE id=id",
        row);
    if (!inserted.result) co_return false;
    // "id=id" changes nothing, so MySQL counts 0 rows for a used reference and 1 for a new one,
    // which tells a repeat apart from an SQL error.
    if (inserted.result->RowsAffected == 0) {
      result.outcome = Outcome::kUsedReference;
      co_return false;
    }
    // The ledger row is there once the top-up has committed.
    Args id{inserted.result->LastInsertId};
    // If the COMMIT goes unanswered, finding this row from another connection proves the whole
    // transaction, the balance change below included.
    tx.SetWitness({"SELECT 1 FROM thirdparty.topup WHERE id=?", std::move(id)});
    Args add{t.amount, t.appid};
    std::int64_t n = co_await db_->UpdateOrDeleteBySqlByTx(
        &tx, "UPDATE thirdparty.user SET amount=amount+? WHERE appid=?", add);
    // Stopping here also takes back the ledger row, so the reference stays free for a corrected
    // command. The command passes amounts above 0, so a matched row does change and counts as 1.
    if (n == 0) result.outcome = Outcome::kUnknownAppid;
    if (n != 1) co_return false;
    Args key{t.appid};
    // Read inside the transaction, so it already includes the UPDATE above.
    RowList rows =
        co_await db_->SelectBySqlByTx(&tx, "SELECT amount FROM thirdparty.user WHERE appid=?", key);
    if (!rows || rows->empty()) co_return false;
    result.balance = integer(rows->front(), "amount");
    co_return true;
  };
  const std::string reconcile =
      "top-up " + t.reference + " of " + std::to_string(t.amount) + " to " + t.appid;
  switch (run(db_->RunTx("topup", apply, reconcile))) {
    case zxbase::mysql::TxEnd::kCommitted:
      result.outcome = Outcome::kDone;
      return result;
    case zxbase::mysql::TxEnd::kUnknown:
      failed("MySQL did not answer the COMMIT of top-up " + t.reference +
             " and could not be reached to find out whether it took effect");
      // Comes after failed, which was called for its text only: the operator must hear "unknown",
      // not "failed".
      result.outcome = Outcome::kUnknown;
      return result;
    case zxbase::mysql::TxEnd::kRolledBack:
    case zxbase::mysql::TxEnd::kRetry:
      break;
  }
  // The earlier top-up is read once the transaction has ended, so that the command can compare its
  // appid and amount with the new ones.
  if (result.outcome == Outcome::kUsedReference) {
    Args key{t.reference};
    RowList rows =
        run(db_->SelectBySql("SELECT appid, amount, reference, note, operator, "
                             "DATE_FORMAT(create_time,'%Y-%m-%d %H:%i:%s') AS time "
                             "FROM thirdparty.topup WHERE reference=?",
                             key));
    if (!rows || rows->empty()) {
      result.outcome = failed("cannot read the earlier top-up " + t.reference);
      return result;
    }
    const Row& r = rows->front();
    result.earlier = {text(r, "appid"), integer(r, "amount"), text(r, "reference"),
                      text(r, "note"),  text(r, "operator"),  text(r, "time")};
    return result;
  }
  if (result.outcome == Outcome::kFailed) failed("top-up not applied");
  return result;
}

// Settles the charges one by one and returns an entry for each in the order given, even when some
// stay unknown. The witness query finds the log row only if the charge took effect, which is what
// "charged" rests on.
std::vector<SettledCharge> Store::SettleCharges(const std::vector<journal::UnknownCharge>& charges) {
  std::vector<SettledCharge> out;
  for (const journal::UnknownCharge& c : charges) {
    // The charge's own row (an id a cluster never committed may be another row's).
    Args id{c.logId, c.appid};
    zxbase::mysql::Witness row{"SELECT 1 FROM thirdparty.log WHERE id=? AND appid=? AND error_code=0", std::move(id)};
    const zxbase::mysql::TxEnd end = run(db_->Settle({c.thread, c.serverStarted, c.node}, std::move(row)));
    std::string state = end == zxbase::mysql::TxEnd::kCommitted    ? "charged"
                        : end == zxbase::mysql::TxEnd::kRolledBack ? "not charged"
                                                                   : "unknown";
    if (end == zxbase::mysql::TxEnd::kUnknown) failed("log row " + std::to_string(c.logId) + " not settled");
    out.push_back({c, std::move(state)});
  }
  return out;
}

Outcome Store::Usage(const std::string& appid, const std::string& from, const std::string& to,
                     std::vector<UsageRow>& out) {
  // An account without calls and a mistyped appid would both give no rows, so the account is
  // looked up first.
  std::optional<bool> found = exists(appid);
  if (!found) return failed("cannot read thirdparty.user");
  if (!*found) return Outcome::kUnknownAppid;
  Args args{appid, from, to};
  // Failed calls are counted but their price is not added: two calls priced 5 with codes 0 and
  // 1007 give calls 1, failed 1 and amount 5. DATE() cuts off the time, so the whole last day is
  // included.
  RowList rows = run(db_->SelectBySql(
      "SELECT DATE_FORMAT(create_time,'%Y-%m-%d') AS day, url, "
      "CAST(SUM(error_code=0) AS SIGNED) AS calls, "
      "CAST(SUM(error_code<>0) AS SIGNED) AS failed, "
      "CAST(SUM(CASE WHEN error_code=0 THEN price ELSE 0 END) AS SIGNED) AS amount "
      "FROM thirdparty.log WHERE appid=? AND DATE(create_time) BETWEEN ? AND ? "
      "GROUP BY day, url ORDER BY day, url",
      args));
  if (!rows) return failed("cannot read thirdparty.log");
  // Cleared only after the query succeeded, so a failure leaves the caller's rows as they were.
  out.clear();
  for (const Row& r : *rows) {
    out.push_back({text(r, "day"), text(r, "url"), integer(r, "calls"), integer(r, "failed"),
                   integer(r, "amount")});
  }
  return Outcome::kDone;
}

}  // namespace admin
