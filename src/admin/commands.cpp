/*
 * Turns the command line of gateway-admin into one operation on the gateway's MySQL database and
 * an exit status. Run strips leading --config options, picks the command and hands it the
 * remaining arguments. Each command parses them with commandArguments and checks its values before
 * it opens a Store, so a typing error is reported without connecting. The store answers with an
 * Outcome, which the command turns into text: results on stdout, errors on stderr through fail,
 * whose return value 1 becomes the exit status. The account commands and topup open the store
 * through openAccounts, while usage and chargesUnknown use openStore, which skips the account
 * table check.
 */
#include "admin/commands.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <openssl/rand.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "admin/input.h"
#include "admin/store.h"
#include "common/db/db.h"
#include "platform/config/config.h"

namespace admin {
namespace {

constexpr std::string_view kMainHelp = R"(usage: gateway-admin [--config FILE] COMMAND ...

Manages the gateway's accounts in the MySQL database named by the gateway's
configuration file (./etc/config.yaml, searched like the gateway does, or
FILE).

commands:
  account create APPID [--balance N]   new account with a random secret
  account rotate APPID                 new secret for an account
  account show APPID                   balance, calls and top-ups
  topup APPID AMOUNT --ref REFERENCE [--note TEXT]
                                       add to the balance, recorded in the ledger
  usage APPID [--from DATE] [--to DATE] [--json]
                                       calls and amount per route and day
  charges unknown [--journal FILE]     settle and list the charges whose
                                       outcome the gateway could not learn

Each command takes --help. Exit status: 0 done, 1 refused or failed.
)";

constexpr std::string_view kCreateHelp = R"(usage: gateway-admin account create APPID [--balance N]

Creates the account APPID with a new secret (32 random bytes, written as 64
hexadecimal digits) and the balance N (default 0). The secret is printed once,
alone on standard output: keep it, it is never shown again (account rotate
makes a new one). An appid that already has an account is refused.
APPID: 1 to 64 characters from A-Z a-z 0-9 . _ ~ -
)";

constexpr std::string_view kRotateHelp = R"(usage: gateway-admin account rotate APPID

Gives the account a new secret and prints it once, alone on standard output.
Calls signed with the old secret are refused (1001) from now on.
)";

constexpr std::string_view kShowHelp = R"(usage: gateway-admin account show APPID

Prints the balance, the charged and failed calls and the top-ups of the
account. Never prints the secret.
)";

constexpr std::string_view kTopupHelp =
    R"(usage: gateway-admin topup APPID AMOUNT --ref REFERENCE [--note TEXT]

Adds AMOUNT (a whole number of units, greater than 0) to the balance and
records it in thirdparty.topup with the reference, the note, the operating
system user and the time, in one transaction. A reference is used once: the
same command run again (or at the same time elsewhere) adds nothing and says
so, so a top-up whose outcome is unclear can simply be run again. When MySQL
does not answer the COMMIT, the top-up is looked for from a new connection
before anything is said; only when MySQL cannot be reached for that does the
tool say that the outcome is unknown (exit status 1): run it again later.
)";

constexpr std::string_view kChargesHelp = R"(usage: gateway-admin charges unknown [--journal FILE]

Lists the charges whose COMMIT the gateway sent without an answer while
MySQL could not be reached to learn their fate (their callers got 1007 with
"远端服务异常：扣费结果未知，记录号<id>"), with their final state, found out now:
the gateway's session is ended if it is still open, then the log row is
looked for. "charged": the row and the deduction took effect; "not charged":
neither did; "unknown": MySQL could not be used now (exit status 1).
The charges come from the journal the gateway appends them to
(databases.mysql.unknownCharges, relative to the working directory;
default unknown-charges.jsonl), or FILE. Each gateway machine keeps its own.
)";

constexpr std::string_view kUsageHelp =
    R"(usage: gateway-admin usage APPID [--from DATE] [--to DATE] [--json]

Prints, per day and route, the charged calls, the failed calls on priced
routes and the amount charged, from thirdparty.log. DATE is yyyy-mm-dd;
--from and --to are inclusive (default: everything). --json prints one JSON
object instead of a table.
)";

// Shared by account show, which prints it in place of the top-up figures and still succeeds, and
// by topup, which refuses to run without the table.
constexpr std::string_view kNoLedger =
    "the table thirdparty.topup is missing: add it as the operator guide's \"Tables added by "
    "gateway-admin\" shows";

// Adds a newline only when the text lacks one: the help texts, which end in one, stay as they are,
// and an empty text becomes an empty line. fwrite gets the length because a string_view need not
// end in a null byte.
void say(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  if (text.empty() || text.back() != '\n') std::fputc('\n', to);
}

// Returns 1 so that a command can print its error and end in one statement.
int fail(std::string_view text) {
  say(stderr, "gateway-admin: " + std::string(text));
  return 1;
}

// The arguments of one command: positionals and --name value options.
struct Arguments {
  // In the order typed with the options taken out, so APPID is at 0 and AMOUNT at 1 wherever the
  // options stand.
  std::vector<std::string> positional;
  // Names are kept without the leading dashes. An option given twice keeps its last value.
  std::map<std::string, std::string> options;  // flags hold ""
  bool help = false;
  // Empty while parsing goes well. parse stops at the first error, so the other fields are then
  // incomplete.
  std::string error;
};

// `valued` options take the next argument (or "=value"), `flags` none.
// Anything else that starts with "--" is an error; "-h" asks for help.
Arguments parse(std::span<const std::string> args, const std::set<std::string>& valued,
                const std::set<std::string>& flags) {
  Arguments out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    // A single dash does not make an option: -5 becomes a positional, and ParseAmount refuses it
    // with its own message.
    if (!a.starts_with("--")) {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=', so a value may contain more of them: --note=a=b gives the name note
    // and the value a=b. Without '=' the value stays unset, which is not the same as the empty
    // value of "--note=".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // A flag written with a value, such as --json=1, fails this test and, not being in `valued`,
    // ends as an unknown option.
    if (flags.contains(name) && !value) {
      out.options[name] = "";
    } else if (valued.contains(name)) {
      if (!value) {
        if (i + 1 == args.size()) {
          out.error = "--" + name + " needs a value";
          return out;
        }
        // Takes the next argument whatever it looks like and moves i past it, so the loop does not
        // read it again: in "--note --help" the note is "--help" and no help is printed.
        value = args[++i];
      }
      out.options[name] = *value;
    } else {
      out.error = "unknown option " + a;
      return out;
    }
  }
  return out;
}

// The default stands in only for an option that was not given. One given with an empty value
// returns that empty value, which the caller has to check.
std::string option(const Arguments& a, const std::string& name, std::string def = "") {
  auto it = a.options.find(name);
  return it == a.options.end() ? def : it->second;
}

// Writes each of 32 random bytes as two hexadecimal digits: 0xa7 gives b >> 4 = 10, 'a', then b &
// 15 = 7, '7'. Returns an empty string when OpenSSL delivers no random bytes, so callers must test
// for that before they store the secret.
std::string newSecret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

// Goes by the real user id, not the effective one. An id without a passwd entry is written as a
// number, for example "uid 1000", so the ledger still tells who ran the command.
std::string operatorName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "uid " + std::to_string(::getuid());
}

// Reads the MySQL settings (into `read` when given) and connects; nothing
// after printing why not.
std::unique_ptr<Store> openStore(const std::string& configFile, db::Mysql* read = nullptr) {
  auto& config = platform::config::Process();
  // Without --config only the default file name is set; a FILE from the operator is set as a path.
  if (configFile.empty()) {
    config.SetFileName(std::string(platform::config::kDefaultFileName));
  } else {
    config.SetPath(configFile);
  }
  platform::config::Lookup node = config.Get("databases.mysql");
  if (!node.error.empty()) {
    fail(node.error);
    return nullptr;
  }
  db::Mysql settings;
  // When the lookup yields neither an error nor a node, settings keeps its default values and the
  // connection is tried with those.
  if (std::string err = node.node ? db::ScanMysql(*node.node, settings) : ""; !err.empty()) {
    fail("databases.mysql: " + err);
    return nullptr;
  }
  std::string error;
  std::unique_ptr<Store> store = Store::Open(settings, error);
  if (!store) fail(error);
  // Copied even when the store did not open; a caller that gets nullptr must return before it uses
  // the settings.
  if (read != nullptr) *read = settings;
  return store;
}

// Opens the store for a command that reads or changes accounts.
std::unique_ptr<Store> openAccounts(const std::string& configFile) {
  std::unique_ptr<Store> store = openStore(configFile);
  if (!store) return nullptr;
  // Refuses before an account is read or changed if the gateway would look callers up in a table
  // apart from thirdparty.user: a new secret or account written here would then not be seen by the
  // gateway's check.
  if (std::string err = store->CheckAccountTables(); !err.empty()) {
    fail(err);
    return nullptr;
  }
  return store;
}

// The consequence follows the closing quote directly, so it has to bring its own punctuation, as
// topup's ": nothing added" does.
int unknownAppid(const std::string& appid, std::string_view consequence = "") {
  return fail("no account has the appid \"" + appid + "\"" + std::string(consequence));
}

// The exit of a store call about `appid` that did not succeed.
int notDone(Outcome outcome, const Store& store, const std::string& appid) {
  // Only an unknown appid has a fixed text. Any other outcome relies on the store having set
  // Error(), so use this for calls that answer with kDone, kUnknownAppid or kFailed, not for one
  // that can return kExists.
  return outcome == Outcome::kUnknownAppid ? unknownAppid(appid) : fail(store.Error());
}

// A command's arguments with exactly `count` positionals; prints the help or
// the error and sets `exit` when the command should not go on.
std::optional<Arguments> commandArguments(std::span<const std::string> args, std::string_view help,
                                          std::size_t count, const std::set<std::string>& valued,
                                          const std::set<std::string>& flags, int& exit) {
  Arguments a = parse(args, valued, flags);
  // Looked at before the count, so "account show --help" works without an APPID.
  if (a.help) {
    say(stdout, help);
    exit = 0;
    return std::nullopt;
  }
  // A parse error keeps its own text: parsing stopped there, so the number of positionals means
  // nothing.
  if (a.error.empty() && a.positional.size() != count) {
    a.error = a.positional.size() < count ? "missing arguments" : "too many arguments";
  }
  if (!a.error.empty()) {
    exit = fail(a.error + "\n" + std::string(help));
    return std::nullopt;
  }
  return a;
}

int accountCreate(std::span<const std::string> args, const std::string& configFile) {
  // commandArguments sets this whenever it returns nothing: 0 after --help, 1 after an error.
  int exit = 1;
  auto a = commandArguments(args, kCreateHelp, 1, {"balance"}, {}, exit);
  if (!a) return exit;
  const std::string& appid = a->positional[0];
  if (std::string err = CheckNewAppid(appid); !err.empty()) return fail(err);
  std::int64_t balance = 0;
  // The default goes through the same parser as a typed value. "--balance=" yields an empty text,
  // which ParseAmount refuses, so it is not taken for 0.
  if (std::string err = ParseAmount(option(*a, "balance", "0"), Zero::kAllowed, balance);
      !err.empty()) {
    return fail("--balance: " + err);
  }
  // Made before the store is opened, so a lack of random bytes ends the command with nothing
  // written.
  std::string secret = newSecret();
  if (secret.empty()) return fail("no random bytes from OpenSSL: account not created");
  std::unique_ptr<Store> store = openAccounts(configFile);
  if (!store) return 1;
  switch (store->CreateAccount(appid, secret, balance)) {
    case Outcome::kDone:
      // The explanation goes to stderr and the secret alone to stdout, so redirecting stdout
      // captures the 64 digits and a newline and nothing else. Both are printed only after kDone,
      // because a secret that was not stored would be useless to its owner.
      say(stderr, "account " + appid + " created with balance " + std::to_string(balance) +
                      "; its secret follows, shown this once:");
      say(stdout, secret);
      return 0;
    case Outcome::kExists:
      return fail("the appid \"" + appid + "\" already has an account: nothing changed");
    // What remains is kFailed, for which CreateAccount has set Error().
    default:
      return fail(store->Error());
  }
}

// Replaces the secret without first looking the account up: an unknown appid shows as an UPDATE
// that touches no row, which SetSecret reports as kUnknownAppid. CheckNewAppid is not applied, as
// its rules are for new accounts; an existing one with other characters can still be rotated.
int accountRotate(std::span<const std::string> args, const std::string& configFile) {
  int exit = 1;
  auto a = commandArguments(args, kRotateHelp, 1, {}, {}, exit);
  if (!a) return exit;
  const std::string& appid = a->positional[0];
  std::string secret = newSecret();
  if (secret.empty()) return fail("no random bytes from OpenSSL: secret not changed");
  std::unique_ptr<Store> store = openAccounts(configFile);
  if (!store) return 1;
  if (const Outcome o = store->SetSecret(appid, secret); o != Outcome::kDone) return notDone(o, *store, appid);
  say(stderr, "new secret for " + appid + " (the old one no longer works), shown this once:");
  say(stdout, secret);
  return 0;
}

int accountShow(std::span<const std::string> args, const std::string& configFile) {
  int exit = 1;
  auto a = commandArguments(args, kShowHelp, 1, {}, {}, exit);
  if (!a) return exit;
  const std::string& appid = a->positional[0];
  std::unique_ptr<Store> store = openAccounts(configFile);
  if (!store) return 1;
  // To be read only after Show returned kDone, since a failure halfway can leave it partly filled.
  AccountStats s;
  if (const Outcome o = store->Show(appid, s); o != Outcome::kDone) return notDone(o, *store, appid);
  auto last = [](const std::string& when) { return when.empty() ? "" : " (last " + when + ")"; };
  // The ledger is optional here: without its table the other figures are still printed, the last
  // line says why top-ups are not, and the exit status stays 0.
  say(stdout, "appid          " + appid + "\n" +                          //
                  "balance        " + std::to_string(s.balance) + "\n" +  //
                  "charged calls  " + std::to_string(s.charged) + last(s.lastCall) + "\n" +
                  "failed calls   " + std::to_string(s.failed) + "\n" +  //
                  "top-ups        " +
                  (s.ledger ? std::to_string(s.topups) + ", total " + std::to_string(s.toppedUp) +
                                  last(s.lastTopup)
                            : "not recorded: " + std::string(kNoLedger)));
  return 0;
}

// Adds units to an account once per reference. The arguments are checked first, then the presence
// of the ledger table, and only then does TopUp run its transaction, whose outcome decides the
// text and the exit status. A repeat of the same top-up counts as success, so a script can run the
// command again after a doubtful result.
int topup(std::span<const std::string> args, const std::string& configFile) {
  int exit = 1;
  auto a = commandArguments(args, kTopupHelp, 2, {"ref", "note"}, {}, exit);
  if (!a) return exit;
  Topup t;
  t.appid = a->positional[0];
  // Zero is refused, and a sign is refused in either mode, so this command cannot lower a balance.
  if (std::string err = ParseAmount(a->positional[1], Zero::kRefused, t.amount); !err.empty()) {
    return fail(err + ": nothing added");
  }
  t.reference = option(*a, "ref");
  t.note = option(*a, "note");
  // A missing --ref and an empty one look the same here. size() counts bytes, not characters: with
  // characters of three UTF-8 bytes each, the limit is reached at 85 of them.
  if (t.reference.empty() || t.reference.size() > 255) {
    return fail("--ref REFERENCE is required, 1 to 255 bytes (an invoice or transfer number)");
  }
  if (t.note.size() > 1024) return fail("--note is longer than 1024 bytes");
  t.operatorName = operatorName();
  std::unique_ptr<Store> store = openAccounts(configFile);
  if (!store) return 1;
  // Has three states: no value when the question itself failed, with the reason in Error(), false
  // when the table is absent, and true when it is there.
  const std::optional<bool> ledger = store->HasLedger();
  if (!ledger) return fail(store->Error());
  if (!*ledger) {
    return fail(std::string(kNoLedger) +
                "; a top-up is recorded there under its reference so that it is never applied "
                "twice: nothing added");
  }
  TopupResult r = store->TopUp(t);
  switch (r.outcome) {
    case Outcome::kDone:
      say(stdout, "added " + std::to_string(t.amount) + " to " + t.appid + " (reference " +
                      t.reference + "): balance now " + std::to_string(r.balance));
      return 0;
    case Outcome::kUnknownAppid:
      return unknownAppid(t.appid, ": nothing added");
    case Outcome::kUsedReference: {
      const Topup& e = r.earlier;
      std::string earlier = "reference " + t.reference + " was applied on " + e.time + " by " +
                            e.operatorName + ": " + std::to_string(e.amount) + " to " + e.appid;
      // Same account and same amount make this a repeat of the earlier command; the note and the
      // operator are not compared. With reference R1 recorded as 500 to "shop", another 500 to
      // "shop" ends with 0, while 600 to "shop" or 500 to "other" is refused, because R1 already
      // stands for a different top-up.
      if (e.appid == t.appid && e.amount == t.amount) {
        say(stdout, earlier + "; nothing added this time");
        return 0;
      }
      return fail(earlier + ", not " + std::to_string(t.amount) + " to " + t.appid +
                  ": nothing added; give this top-up its own reference");
    }
    // Neither "added" nor "not added" may be said here. A second run settles it: if the first took
    // effect, the reference is found with the same appid and amount and nothing is added.
    case Outcome::kUnknown:
      return fail(store->Error() + ": it may or may not have been added; run the same command "
                                   "again once MySQL answers (it adds nothing if it was)");
    default:
      return fail(store->Error());
  }
}

// Fetches the rows of one account, sums them here and prints a table or one JSON object. As it
// uses openStore, it also works where the gateway's own user table is not yet a view.
int usage(std::span<const std::string> args, const std::string& configFile) {
  int exit = 1;
  auto a = commandArguments(args, kUsageHelp, 1, {"from", "to"}, {"json"}, exit);
  if (!a) return exit;
  const std::string& appid = a->positional[0];
  // Stand in for options left out, in the form of typed dates, so that the query needs no separate
  // case for an open range.
  std::string from = "0000-01-01", to = "9999-12-31";
  // Each pair ties an option's name to the string it overwrites; the pointers lead to `from` and
  // `to` above.
  for (auto [name, out] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    if (!a->options.contains(name)) continue;
    if (std::string err = ParseDate(a->options.at(name), *out); !err.empty()) {
      return fail("--" + std::string(name) + ": " + err);
    }
  }
  // Comparing text gives calendar order because both dates have fixed widths with leading zeros:
  // "09" sorts before "10", while "9" would not. Equal dates pass and select a single day.
  if (from > to) return fail("--from " + from + " is after --to " + to);
  std::unique_ptr<Store> store = openStore(configFile);
  if (!store) return 1;
  std::vector<UsageRow> rows;
  if (const Outcome o = store->Usage(appid, from, to, rows); o != Outcome::kDone) return notDone(o, *store, appid);
  // The empty day and url mark this as the total, and the JSON lambda leaves both members out for
  // it.
  UsageRow total{"", "", 0, 0, 0};
  for (const UsageRow& r : rows) {
    total.calls += r.calls;
    total.failed += r.failed;
    total.amount += r.amount;
  }
  if (a->options.contains("json")) {
    auto object = [](const UsageRow& r) {
      boost::json::object o;
      // Both members depend on day, so a row with a day but an empty url still gets its url
      // member.
      if (!r.day.empty()) o["day"] = r.day;
      if (!r.day.empty()) o["url"] = r.url;
      o["calls"] = r.calls;
      o["failed"] = r.failed;
      o["amount"] = r.amount;
      return o;
    };
    boost::json::array list;
    for (const UsageRow& r : rows) list.push_back(object(r));
    boost::json::object out{{"appid", appid}, {"rows", std::move(list)}, {"total", object(total)}};
    if (a->options.contains("from")) out["from"] = from;
    if (a->options.contains("to")) out["to"] = to;
    say(stdout, boost::json::serialize(out));
    return 0;
  }
  // Starts at the length of the heading "route" and grows to the longest url, which keeps the
  // columns to its right aligned.
  std::size_t urlWidth = 5;
  for (const UsageRow& r : rows) urlWidth = std::max(urlWidth, r.url.size());
  auto line = [&](std::string day, std::string url, std::string calls, std::string failed,
                  std::string amount) {
    // Never cuts: text as wide as the column or wider gets no fill. The comparison has to come
    // before the subtraction, as size_t is unsigned and 8 - 10 would wrap to a huge count. Numbers
    // are filled on the left: "42" in a width of 8 gets six blanks in front.
    auto pad = [](std::string s, std::size_t width, bool right) {
      std::string fill(width > s.size() ? width - s.size() : 0, ' ');
      return right ? fill + s : s + fill;
    };
    return pad(std::move(day), 10, false) + "  " + pad(std::move(url), urlWidth, false) + "  " +
           pad(std::move(calls), 8, true) + "  " + pad(std::move(failed), 8, true) + "  " +
           pad(std::move(amount), 12, true) + "\n";
  };
  std::string table = line("day", "route", "calls", "failed", "amount");
  for (const UsageRow& r : rows) {
    table += line(r.day, r.url, std::to_string(r.calls), std::to_string(r.failed),
                  std::to_string(r.amount));
  }
  table += line("total", "", std::to_string(total.calls), std::to_string(total.failed),
                std::to_string(total.amount));
  std::fputs(table.c_str(), stdout);
  return 0;
}

// Reads the journal, lets the store settle each charge and prints a tab-separated table. A journal
// error does not stop it: charges that were read all the same are settled and listed, and the
// error shows in the exit status.
int chargesUnknown(std::span<const std::string> args, const std::string& configFile) {
  int exit = 1;
  auto a = commandArguments(args, kChargesHelp, 0, {"journal"}, {}, exit);
  if (!a) return exit;
  db::Mysql settings;
  std::unique_ptr<Store> store = openStore(configFile, &settings);
  if (!store) return 1;
  // The default path is one of the MySQL settings, which is why openStore is asked to hand them
  // back.
  const std::string path = option(*a, "journal", settings.UnknownCharges);
  std::string error;
  const std::vector<journal::UnknownCharge> charges = journal::Read(path, error);
  if (!error.empty()) say(stderr, "gateway-admin: " + error);
  if (charges.empty()) {
    say(stderr, "no charge of unknown outcome in " + path);
    // An empty list is good news only when the journal was read without error.
    return error.empty() ? 0 : 1;
  }
  const std::vector<SettledCharge> settled = store->SettleCharges(charges);
  std::string table = "log_id\ttime\tappid\troute\tprice\ttrace\tstate\n";
  bool unknown = false;
  for (const SettledCharge& s : settled) {
    const journal::UnknownCharge& c = s.charge;
    table += std::to_string(c.logId) + "\t" + c.time + "\t" + c.appid + "\t" + c.url + "\t" +
             std::to_string(c.price) + "\t" + c.trace + "\t" + s.state + "\n";
    // One unsettled charge decides the exit status, but the loop goes on so that each charge gets
    // its line.
    unknown = unknown || s.state == "unknown";
  }
  std::fputs(table.c_str(), stdout);
  // The table is out by now. Error() holds the text for the last charge that could not be settled,
  // as each failure replaces the one before.
  if (unknown) return fail(store->Error());
  return error.empty() ? 0 : 1;
}

}  // namespace

int Run(const std::vector<std::string>& all) {
  // A view into the caller's vector: words are dropped by moving its start, without copying
  // strings. The references `command` and `sub` point into the same vector.
  std::span<const std::string> args(all);
  std::string configFile;
  // --config is taken only ahead of the command; behind it, the command's own parsing refuses it
  // as unknown. When it is repeated, the last one wins.
  while (!args.empty() && args.front().starts_with("--config")) {
    if (args.front().starts_with("--config=")) {
      // 9 is the length of "--config=", so "--config=a.yaml" gives "a.yaml".
      configFile = args.front().substr(9);
      args = args.subspan(1);
    } else if (args.front() == "--config" && args.size() > 1) {
      configFile = args[1];
      args = args.subspan(2);
    } else {
      return fail("--config needs a file");
    }
  }
  if (args.empty()) return fail("no command given\n" + std::string(kMainHelp));
  const std::string& command = args.front();
  if (command == "--help" || command == "-h" || command == "help") {
    say(stdout, kMainHelp);
    return 0;
  }
  if (command == "account") {
    // The bare word "account" is a mistake, answered on stderr with 1, while requested help goes
    // to stdout with 0. The size test comes first because args[1] does not exist for a single
    // word.
    if (args.size() < 2 || args[1] == "--help" || args[1] == "-h") {
      say(args.size() < 2 ? stderr : stdout, kMainHelp);
      return args.size() < 2 ? 1 : 0;
    }
    const std::string& sub = args[1];
    if (sub == "create") return accountCreate(args.subspan(2), configFile);
    if (sub == "rotate") return accountRotate(args.subspan(2), configFile);
    if (sub == "show") return accountShow(args.subspan(2), configFile);
    return fail("unknown command: account " + sub + "\n" + std::string(kMainHelp));
  }
  if (command == "topup") return topup(args.subspan(1), configFile);
  if (command == "charges") {
    // "unknown" is part of the command's name, so both words are dropped and chargesUnknown
    // accepts no positional.
    if (args.size() >= 2 && args[1] == "unknown") return chargesUnknown(args.subspan(2), configFile);
    if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
      say(stdout, kChargesHelp);
      return 0;
    }
    return fail("usage: gateway-admin charges unknown [--journal FILE]\n" + std::string(kMainHelp));
  }
  if (command == "usage") return usage(args.subspan(1), configFile);
  return fail("unknown command: " + command + "\n" + std::string(kMainHelp));
}

}  // namespace admin
