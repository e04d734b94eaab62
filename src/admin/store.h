#pragma once
// The account tool's database work: every statement it runs, in one place.
// Accounts live in `thirdparty.user`, the table billing charges; the
// signature check reads `user` in the default database, which must be that
// same table (default database `thirdparty`) or a view of it, and
// CheckAccountTables refuses any other arrangement before a change is made.
// Of the gateway's tables it uses only the columns the gateway itself uses
// (`appid`, `secretkey`, `amount` of the accounts; the call log); top-ups
// also need `thirdparty.topup`, the ledger this tool adds (HasLedger).
//
//   std::string error;
//   std::unique_ptr<admin::Store> store = admin::Store::Open(settings, error);
//   if (!store) { /* MySQL unreachable: error says why */ }
//   admin::TopupResult r = store->TopUp({appid, 500, "INV-7", "", "alice"});
//
// Each change runs in one transaction: it is applied whole or not at all. A
// COMMIT whose answer never came is settled before the call returns; a top-up
// only MySQL's absence leaves unsettled is kUnknown, never "not applied". A
// failed call leaves the reason in Error().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/journal/journal.h"

namespace boost::asio {
class io_context;
class any_io_executor;
template <class T, class Executor>
class awaitable;
}  // namespace boost::asio
namespace db {
struct Mysql;
}
namespace zxbase::mysql {
class Mysql;
}

namespace admin {

enum class Outcome {
  kDone,
  kFailed,        // see Store::Error()
  kExists,        // create: the appid already has an account
  kUnknownAppid,  // no account has this appid
  kUsedReference,  // top-up: the reference was applied before
  kUnknown         // top-up: its COMMIT went unanswered and MySQL could not settle it
};

struct AccountStats {
  std::int64_t balance = 0;
  std::int64_t charged = 0;  // calls charged
  std::int64_t failed = 0;   // failed calls on priced routes
  std::string lastCall;      // yyyy-mm-dd hh:mm:ss, empty when none
  bool ledger = true;        // thirdparty.topup exists; without it the top-up figures are not known
  std::int64_t topups = 0;
  std::int64_t toppedUp = 0;  // sum of the top-ups
  std::string lastTopup;
};

struct Topup {
  std::string appid;
  std::int64_t amount = 0;
  std::string reference;
  std::string note;
  std::string operatorName;
  std::string time;  // as stored; empty for a new top-up
};

struct TopupResult {
  Outcome outcome = Outcome::kFailed;
  std::int64_t balance = 0;  // after the top-up, when done
  Topup earlier;             // the earlier top-up, when the reference was used
};

// A charge of the gateway's journal of unknown outcomes, settled now.
struct SettledCharge {
  journal::UnknownCharge charge;
  std::string state;  // "charged", "not charged", or "unknown" (MySQL could not settle it)
};

struct UsageRow {
  std::string day;  // yyyy-mm-dd
  std::string url;  // the route's url column
  std::int64_t calls = 0;
  std::int64_t failed = 0;
  std::int64_t amount = 0;
};

class Store {
 public:
  // Connects with `settings` and runs a first statement. Nothing when the
  // server cannot be used; `error` then says why.
  static std::unique_ptr<Store> Open(const db::Mysql& settings, std::string& error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The error text when `user` in the default database is neither
  // `thirdparty.user` nor a view; empty when accounts may be changed.
  [[nodiscard]] std::string CheckAccountTables();

  // Whether thirdparty.topup, the ledger of top-ups that this tool adds to
  // the gateway's tables, exists; nothing when that cannot be read (Error()).
  [[nodiscard]] std::optional<bool> HasLedger();

  [[nodiscard]] Outcome CreateAccount(const std::string& appid, const std::string& secret,
                                      std::int64_t balance);
  [[nodiscard]] Outcome SetSecret(const std::string& appid, const std::string& secret);
  [[nodiscard]] Outcome Show(const std::string& appid, AccountStats& out);
  // Adds `t.amount` and records `t` (its time is ignored).
  [[nodiscard]] TopupResult TopUp(const Topup& t);
  // Settles each charge whose COMMIT the gateway could not settle: its
  // session is ended (unless the server has restarted since) and its log
  // row looked for. A state "unknown" leaves the reason in Error().
  [[nodiscard]] std::vector<SettledCharge> SettleCharges(const std::vector<journal::UnknownCharge>& charges);
  // Per day and route, oldest first; days from `from` to `to` inclusive
  // (yyyy-mm-dd).
  [[nodiscard]] Outcome Usage(const std::string& appid, const std::string& from,
                              const std::string& to, std::vector<UsageRow>& out);

  // Why the last call failed.
  [[nodiscard]] const std::string& Error() const { return error_; }

 private:
  Store(std::unique_ptr<boost::asio::io_context> io, std::unique_ptr<zxbase::mysql::Mysql> db);
  // Runs one call of the MySQL layer to its end on this store's own context.
  template <class T>
  T run(boost::asio::awaitable<T, boost::asio::any_io_executor> task);
  Outcome failed(const std::string& what);
  std::optional<bool> exists(const std::string& appid);  // nothing on failure

  std::unique_ptr<boost::asio::io_context> io_;  // outlives db_, whose idle connections use it
  std::unique_ptr<zxbase::mysql::Mysql> db_;
  std::string database_;  // the default database, as the server names it
  std::string error_;
};

}  // namespace admin
