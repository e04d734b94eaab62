// gateway-admin as an operator runs it: the built executable against the
// test MariaDB, and for the ledger race the built gateway beside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "e2e/harness.h"
#include "support/private_services.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawn gives the tool the
// test's own environment.
extern char** environ;

namespace {

// What one run of the tool left behind: its exit status and the full text of both output streams.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so callers that need content have to
// check for it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tool with its own configuration file; runs may overlap.
class Tool {
 public:
  // Writes the configuration into a directory of its own. The unnamed stream is destroyed at the
  // end of the statement, which flushes and closes the file before a run can read it.
  explicit Tool(const std::string& database,
                const std::string& mysqlAddr = e2e::RequireEnv("GATEWAY_MYSQL_ADDR")) {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/gw-admin.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream(dir_ + "/config.yaml")
        << "databases:\n  mysql:\n    address: \"" << mysqlAddr << "\"\n"
        << "    userName: \"" << e2e::RequireEnv("GATEWAY_MYSQL_USER") << "\"\n"
        << "    passWord: \"" << e2e::RequireEnv("GATEWAY_MYSQL_PASSWORD") << "\"\n"
        << "    dbName: " << database << "\n";
  }
  ~Tool() {
    // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would share the directory, and the first of the two destroyed would delete it under the
  // other.
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // Starts the tool with this object's configuration file ahead of `args`, waits for it to end and
  // returns its status and output.
  Ran operator()(const std::vector<std::string>& args) const {
    // Shared by all Tool objects and atomic, so runs started from several threads get file names
    // of their own even on one Tool.
    static std::atomic<int> counter{0};
    const std::string stem = dir_ + "/run" + std::to_string(counter++);
    const std::string binary = e2e::RequireEnv("GATEWAY_ADMIN");
    std::vector<std::string> all{binary, "--config", dir_ + "/config.yaml"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, so it must be complete before this loop and
    // stay untouched until the spawn. The null pointer added after it ends the list, as exec
    // requires.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Output goes to files, not pipes: the parent just waits, and a pipe that nobody drains would
    // block the tool once it filled up.
    posix_spawn_file_actions_addopen(&files, 1, (stem + ".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, (stem + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and it takes `binary` as a path without
    // searching PATH.
    int rc = posix_spawn(&pid, binary.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) throw std::runtime_error("cannot run " + binary);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Ran r;
    // Follows the shell's convention for death by signal: SIGSEGV, number 11, gives 139. A crash
    // therefore can't pass for the status 0 or 1 that the tests expect.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(stem + ".out");
    r.err = readFile(stem + ".err");
    return r;
  }

 private:
  std::string dir_;
};

// The random part is drawn once per process and keeps runs against the same database apart; the
// unique id keeps calls within one run apart. A tag of "bad" gives "adm-bad-", the run number, "-"
// and the id.
std::string newAppid(std::string_view tag) {
  static const std::string run = std::to_string(std::random_device{}() % 1000000);
  return "adm-" + std::string(tag) + "-" + run + "-" + std::to_string(e2e::UniqueId());
}

std::string newReference(std::string_view tag) {
  return newAppid(std::string("ref-") + std::string(tag));
}

// 64 lower-case hex digits and a newline, nothing else. The search for the first other character
// must stop at index 64, the newline itself, so a stray character earlier in the line fails.
bool isSecret(const std::string& line) {
  return line.size() == 65 && line.back() == '\n' &&
         line.find_first_not_of("0123456789abcdef") == 64;
}

// GoogleTest builds this fixture anew for each test, so a test has its own connection and its own
// Tool. The tables are shared, though, which is why tests work on fresh appids and references and
// count rows by them.
class AdminTool : public ::testing::Test {
 protected:
  std::string secretOf(const std::string& appid) {
    return sql.Scalar("SELECT secretkey FROM thirdparty.user WHERE appid=" + sql.Quote(appid));
  }
  std::int64_t count(const std::string& query) { return std::stoll(sql.Scalar(query)); }
  std::int64_t accounts(const std::string& appid) {
    return count("SELECT COUNT(*) FROM thirdparty.user WHERE appid=" + sql.Quote(appid));
  }
  // `column` goes into the statement as it stands and must be a plain column name, here
  // "reference" or "appid"; `value` is quoted.
  std::int64_t topups(const std::string& column, const std::string& value) {
    return count("SELECT COUNT(*) FROM thirdparty.topup WHERE " + column + "=" + sql.Quote(value));
  }

  e2e::Sql sql;
  Tool tool{"thirdparty"};
};

TEST_F(AdminTool, EveryCommandHasHelp) {
  // Help wins over the other arguments: "rotate x --help" prints the usage of rotate, and "create
  // --help" is not refused for its missing APPID. "account --help" without a subcommand gives the
  // general usage.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "usage: gateway-admin [--config FILE] COMMAND"},
      {{"account", "--help"}, "usage: gateway-admin [--config FILE] COMMAND"},
      {{"account", "create", "--help"}, "usage: gateway-admin account create APPID"},
      {{"account", "rotate", "x", "--help"}, "usage: gateway-admin account rotate APPID"},
      {{"account", "show", "--help"}, "usage: gateway-admin account show APPID"},
      {{"topup", "--help"}, "usage: gateway-admin topup APPID AMOUNT --ref REFERENCE"},
      {{"usage", "-h"}, "usage: gateway-admin usage APPID"},
  };
  for (const auto& [args, text] : cases) {
    Ran r = tool(args);
    EXPECT_EQ(r.status, 0) << args.back() << r.err;
    EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
  }
}

TEST_F(AdminTool, MalformedCommandLinesAreRefused) {
  // The 256-character reference gets the same message as a missing one. "--json=yes" is refused
  // because that option is a plain switch, and "account" alone is answered with the usage text.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no command given"},
      {{"accounts"}, "unknown command: accounts"},
      {{"account"}, "usage: gateway-admin"},
      {{"account", "delete", "a"}, "unknown command: account delete"},
      {{"account", "create"}, "missing arguments"},
      {{"account", "show", "a", "b"}, "too many arguments"},
      {{"account", "create", "a", "--balance"}, "--balance needs a value"},
      {{"account", "create", "a", "--credit", "5"}, "unknown option --credit"},
      {{"topup", "a", "5"}, "--ref REFERENCE is required"},
      {{"topup", "a", "5", "--ref", std::string(256, 'r')}, "--ref REFERENCE is required"},
      {{"usage", "a", "--json=yes"}, "unknown option --json=yes"},
      {{"--config"}, "--config needs a file"},
  };
  for (const auto& [args, text] : cases) {
    Ran r = tool(args);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }
}

TEST_F(AdminTool, CreatePrintsANewSecretOnceAndRefusesAnExistingAppid) {
  const std::string appid = newAppid("create");
  Ran r = tool({"account", "create", appid, "--balance", "250"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(isSecret(r.out)) << r.out;
  // Cuts off the newline that isSecret has just confirmed, leaving the 64 digits as the table
  // stores them.
  const std::string secret = r.out.substr(0, 64);
  EXPECT_EQ(secretOf(appid), secret);
  EXPECT_EQ(e2e::Balance(sql, appid), 250);
  // The secret belongs on standard output alone; a copy on standard error could end up in a log.
  EXPECT_EQ(r.err.find(secret), std::string::npos);

  // Also uses the "--balance=9" spelling. The refusal must leave the first secret and the balance
  // of 250 in place, neither replaced by 9 nor raised to 259.
  Ran again = tool({"account", "create", appid, "--balance=9"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already has an account"), std::string::npos) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(accounts(appid), 1);
  EXPECT_EQ(secretOf(appid), secret);
  EXPECT_EQ(e2e::Balance(sql, appid), 250);

  // Without --balance the account starts at 0, and its secret differs from the first one, so
  // secrets are not fixed.
  const std::string other = newAppid("create0");
  ASSERT_EQ(tool({"account", "create", other}).status, 0);
  EXPECT_EQ(e2e::Balance(sql, other), 0);
  EXPECT_NE(secretOf(other), secret);
}

TEST_F(AdminTool, CreateWritesNothingForBadInput) {
  // 9223372036854775808 is one above the largest signed 64-bit value. It gets "too large" and not
  // "not a whole number", so the two kinds of mistake stay distinct for the operator.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--balance", "-1"}, "not a whole number"},
      {{"--balance", "1.5"}, "not a whole number"},
      {{"--balance", "lots"}, "not a whole number"},
      {{"--balance", "9223372036854775808"}, "too large"},
      {{"--balance", "99999999999999999999999"}, "too large"},
  };
  for (const auto& [extra, text] : cases) {
    // A fresh appid per case, so a count of 0 afterwards shows that this very run wrote no
    // account.
    const std::string appid = newAppid("bad");
    std::vector<std::string> args{"account", "create", appid};
    args.insert(args.end(), extra.begin(), extra.end());
    Ran r = tool(args);
    EXPECT_EQ(r.status, 1) << extra.back();
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_EQ(accounts(appid), 0) << extra.back();
  }
  // Three names hold characters that would not survive unescaped in a query string; the fourth is
  // one character over the limit of 64.
  for (const std::string& appid :
       std::vector<std::string>{"with space", "a&b=c", "semi;colon", std::string(65, 'x')}) {
    Ran r = tool({"account", "create", appid});
    EXPECT_EQ(r.status, 1) << appid;
    EXPECT_NE(r.err.find("must be 1 to 64 characters"), std::string::npos) << r.err;
    EXPECT_EQ(accounts(appid), 0) << appid;
  }
}

TEST_F(AdminTool, RotateReplacesTheSecretOfAnExistingAccountOnly) {
  // AddAccount returns the appid it really used, so the rest of the test works with the result and
  // not with the "adm-rot" it passed in.
  const std::string appid = e2e::AddAccount(sql, "adm-rot", std::string("old-secret"), 40);
  Ran r = tool({"account", "rotate", appid});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(isSecret(r.out)) << r.out;
  EXPECT_EQ(secretOf(appid), r.out.substr(0, 64));
  // Rotation touches the secret alone; the balance of 40 stays.
  EXPECT_EQ(e2e::Balance(sql, appid), 40);

  const std::string missing = newAppid("rot-missing");
  Ran unknown = tool({"account", "rotate", missing});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no account has the appid \"" + missing + "\""), std::string::npos)
      << unknown.err;
  // Standard output stays empty, so a script that captures it does not take an error message for a
  // secret.
  EXPECT_EQ(unknown.out, "");
}

TEST_F(AdminTool, ShowGivesBalanceAndCountsButNeverTheSecret) {
  const std::string appid = e2e::AddAccount(sql, "adm-show", std::string("s3cr3t-show"), 75);
  const std::string q = sql.Quote(appid);
  // These two rows leave error_code to the column's default and count as charged calls; the row
  // inserted next has error 1007 and counts as failed. Written straight into the log, they do not
  // alter the account's balance.
  sql.Exec(
      "INSERT INTO thirdparty.log (appid, url, price, surplus, create_time) VALUES "
      "(" +
      q + ",'/r',5,80,'2026-01-02 03:04:05'),(" + q + ",'/r',5,75,'2026-01-03 00:00:00')");
  sql.Exec("INSERT INTO thirdparty.log (appid, url, price, error_code) VALUES (" + q +
           ",'/r',5,1007)");
  // A real top-up through the tool, which brings the balance to 75 + 30 = 105 and gives the ledger
  // the one entry that show must report.
  ASSERT_EQ(tool({"topup", appid, "30", "--ref", newReference("show")}).status, 0);

  Ran r = tool({"account", "show", appid});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("balance        105\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("charged calls  2 (last "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed calls   1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("top-ups        1, total 30 (last "), std::string::npos) << r.out;
  // Both streams are searched, since the secret must not slip out through a diagnostic either.
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);

  Ran unknown = tool({"account", "show", newAppid("show-missing")});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no account has the appid"), std::string::npos) << unknown.err;
}

TEST_F(AdminTool, TopupAddsOncePerReferenceAndRecordsWhoAndWhy) {
  const std::string appid = e2e::AddAccount(sql, "adm-top", std::string("k"), 100);
  const std::string ref = newReference("once");
  // Kept in a variable so that the second run below repeats the command word for word.
  std::vector<std::string> args{"topup", appid, "500", "--ref", ref, "--note", "bank transfer 7"};
  Ran r = tool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("balance now 600"), std::string::npos) << r.out;
  EXPECT_EQ(e2e::Balance(sql, appid), 600);
  auto rows =
      sql.Rows("SELECT appid, amount, note, operator FROM thirdparty.topup WHERE reference=" +
               sql.Quote(ref));
  // Stops the test here if the row is missing, because the lines below index rows[0].
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["appid"], appid);
  EXPECT_EQ(rows[0]["amount"], "500");
  EXPECT_EQ(rows[0]["note"], "bank transfer 7");
  // Who ran the tool depends on the machine, so the test asks for some name, not a certain one. A
  // NULL column turns into "" through value_or and fails.
  EXPECT_FALSE(rows[0]["operator"].value_or("").empty());

  Ran again = tool(args);
  // Repeating a top-up that was already applied is a success with status 0, told apart by its
  // text. An operator unsure whether the first try went through can run it again.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("nothing added"), std::string::npos) << again.out;
  EXPECT_EQ(e2e::Balance(sql, appid), 600);
  EXPECT_EQ(topups("reference", ref), 1);

  // The same reference for another amount or account is an operator's slip.
  const std::string other = e2e::AddAccount(sql, "adm-top2", std::string("k"), 0);
  // Each pair changes one thing against the recorded top-up: first the amount, 501 for 500, then
  // the account. Both must be refused, with no balance moved and the single ledger row kept.
  for (const auto& [who, amount] : {std::pair{appid, "501"}, std::pair{other, "500"}}) {
    Ran clash = tool({"topup", who, amount, "--ref", ref});
    EXPECT_EQ(clash.status, 1) << who << " " << amount;
    EXPECT_NE(clash.err.find("give this top-up its own reference"), std::string::npos) << clash.err;
  }
  EXPECT_EQ(e2e::Balance(sql, appid), 600);
  EXPECT_EQ(e2e::Balance(sql, other), 0);
  EXPECT_EQ(topups("reference", ref), 1);
}

TEST_F(AdminTool, TopupWritesNothingWhenItCannotApply) {
  const std::string appid = e2e::AddAccount(sql, "adm-topbad", std::string("k"), 10);
  // Zero is a valid opening balance but no valid top-up, hence its own message. The two large
  // values are 2^64 and 2^63, both beyond the signed 64-bit range.
  const std::pair<std::string, std::string> amounts[] = {
      {"0", "must be greater than 0"},       {"-5", "not a whole number"},
      {"2.5", "not a whole number"},         {"1e3", "not a whole number"},
      {"18446744073709551616", "too large"}, {"9223372036854775808", "too large"},
  };
  for (const auto& [amount, text] : amounts) {
    const std::string ref = newReference("bad");
    Ran r = tool({"topup", appid, amount, "--ref", ref});
    EXPECT_EQ(r.status, 1) << amount;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    // Checked per reference: a refused amount must not leave a ledger row, or a corrected retry
    // with the same reference would clash with it.
    EXPECT_EQ(topups("reference", ref), 0) << amount;
  }
  EXPECT_EQ(e2e::Balance(sql, appid), 10);

  const std::string missing = newAppid("top-missing");
  const std::string ref = newReference("missing");
  Ran unknown = tool({"topup", missing, "5", "--ref", ref});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no account has the appid"), std::string::npos) << unknown.err;
  EXPECT_EQ(topups("reference", ref), 0);

  // A balance that would pass the 64-bit range: the ledger row goes back too.
  const std::string full = e2e::AddAccount(sql, "adm-full", std::string("k"), INT64_MAX - 10);
  const std::string fullRef = newReference("full");
  // INT64_MAX - 10 plus 11 is one past the limit. The amount itself is valid, so the refusal has
  // to come from applying it to the balance.
  Ran overflow = tool({"topup", full, "11", "--ref", fullRef});
  EXPECT_EQ(overflow.status, 1);
  EXPECT_NE(overflow.err.find("top-up not applied"), std::string::npos) << overflow.err;
  EXPECT_EQ(e2e::Balance(sql, full), INT64_MAX - 10);
  EXPECT_EQ(topups("reference", fullRef), 0);
}

TEST_F(AdminTool, UsageSumsChargedAndFailedCallsPerDayAndRoute) {
  const std::string appid = e2e::AddAccount(sql, "adm-use", std::string("k"), 0);
  const std::string q = sql.Quote(appid);
  // The rows at 23:59:59 and 00:00:00 sit on either side of midnight and pin the day boundary.
  // '/b' is inserted before '/a', so the order in the report can't come from the order of
  // insertion.
  sql.Exec(
      "INSERT INTO thirdparty.log (appid, url, price, error_code, create_time) VALUES "
      "(" +
      q +
      ",'/b',10,0,'2026-03-01 08:00:00'),"
      "(" +
      q +
      ",'/a',3,0,'2026-03-01 23:59:59'),"
      "(" +
      q +
      ",'/a',3,0,'2026-03-01 12:00:00'),"
      "(" +
      q +
      ",'/a',3,1007,'2026-03-01 12:00:01'),"
      "(" +
      q +
      ",'/a',3,0,'2026-03-02 00:00:00'),"
      "(" +
      q + ",'/a',3,0,'2026-03-05 10:00:00')");
  // --to includes its own day: the call at midnight on 2 March is in, the one on 5 March is out.
  Ran table = tool({"usage", appid, "--to", "2026-03-02"});
  ASSERT_EQ(table.status, 0) << table.err;
  // Compares the whole text, so column widths count too. On 1 March '/a' has two charged calls at
  // 3, giving 6; its failed call shows under "failed" but adds no amount. The total is 2 + 1 + 1 =
  // 4 calls and 6 + 10 + 3 = 19.
  EXPECT_EQ(table.out,
            "day         route     calls    failed        amount\n"
            "2026-03-01  /a            2         1             6\n"
            "2026-03-01  /b            1         0            10\n"
            "2026-03-02  /a            1         0             3\n"
            "total                     4         1            19\n");

  // --from includes its day as well, so both later rows appear, for a total of 3 + 3 = 6.
  Ran json = tool({"usage", appid, "--from", "2026-03-02", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  boost::json::value got = boost::json::parse(json.out);
  // Both sides are parsed, so spacing in the tool's output does not matter. There is no "to"
  // member, because the command gave no --to.
  EXPECT_EQ(
      got, boost::json::parse(R"({"appid":")" + appid +
                              R"(","from":"2026-03-02","rows":[)"
                              R"({"day":"2026-03-02","url":"/a","calls":1,"failed":0,"amount":3},)"
                              R"({"day":"2026-03-05","url":"/a","calls":1,"failed":0,"amount":3}],)"
                              R"("total":{"calls":2,"failed":0,"amount":6}})"));

  // 30 February has the right form but is no real day, and the slashed date has the wrong form.
  // The third range has two good dates in the wrong order and gets a message of its own.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"usage", appid, "--from", "2026-02-30"}, "not a date"},
      {{"usage", appid, "--to", "03/01/2026"}, "not a date"},
      {{"usage", appid, "--from", "2026-03-05", "--to", "2026-03-01"}, "is after --to"},
      {{"usage", newAppid("use-missing")}, "no account has the appid"},
  };
  for (const auto& [args, text] : refused) {
    Ran r = tool(args);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(AdminTool, UnreachableMySqlIsSaidPlainly) {
  int port = 0;
  {
    // Lets a real listener obtain a port and then closes it at the end of the block, which leaves
    // an address that refuses connections.
    e2e::Backend closed([](const e2e::Seen&) { return e2e::Answer{}; });
    port = closed.Port();  // free again once the backend is gone
  }
  Tool offline("thirdparty", "127.0.0.1:" + std::to_string(port));
  // "someone" need not exist: the connection fails before an account can be looked up. One command
  // of each kind is tried.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"account", "create", newAppid("off")},
        std::vector<std::string>{"topup", "someone", "5", "--ref", newReference("off")},
        std::vector<std::string>{"usage", "someone"}}) {
    Ran r = offline(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("cannot use MySQL at \"127.0.0.1:" + std::to_string(port) + "\""),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(AdminTool, AccountsAreChangedOnlyWhereTheGatewayChecksThem) {
  // The check reads `user` in the default database: a view of
  // thirdparty.user sees the tool's accounts, a table of its own would not.
  const std::string viewDb = e2e::TestDatabase(sql);
  // The process id keeps test processes that run at the same time out of each other's database.
  // The DROP after it clears a leftover from a run that ended before its own cleanup.
  const std::string ownDb = "gw_admin_own_" + std::to_string(::getpid());
  sql.Exec("DROP DATABASE IF EXISTS " + ownDb);
  sql.Exec("CREATE DATABASE " + ownDb);
  // LIKE copies the columns and indexes, so this table has the right shape and differs just in
  // being separate from thirdparty.user.
  sql.Exec("CREATE TABLE " + ownDb + ".user LIKE thirdparty.user");

  const std::string viaView = newAppid("view");
  // The temporary Tool lives until the end of the statement, so its configuration file is still
  // there while the command runs.
  Ran ok = Tool(viewDb)({"account", "create", viaView});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + viewDb + ".user WHERE appid=" + sql.Quote(viaView)), 1);

  // An appid not used before: the count of 0 further down then shows that the refused create did
  // not reach thirdparty.user either.
  const std::string apart = newAppid("apart");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"account", "create", apart},
        std::vector<std::string>{"topup", viaView, "5", "--ref", newReference("apart")}}) {
    Ran r = Tool(ownDb)(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("make " + ownDb + ".user a view of thirdparty.user"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(accounts(apart), 0);
  // The account made through the view exists with balance 0, so a top-up of 5 that was applied
  // despite the refusal would show here.
  EXPECT_EQ(e2e::Balance(sql, viaView), 0);
  sql.Exec("DROP DATABASE " + ownDb);
}

// The statement of the operator guide's sql block that begins with `start`.
std::string guideStatement(const std::string& start) {
  const std::string guide =
      readFile(e2e::RequireEnv("GATEWAY_SOURCE_DIR") + "/docs/operator-guide.md");
  // The fence is part of the search, so a mention of the statement in running text, or one further
  // down in a block, does not match.
  const std::size_t at = guide.find("```sql\n" + start);
  if (at == std::string::npos) return "";
  // Skips the fence line, three backquotes, "sql" and the newline: 7 characters. What follows up
  // to the closing fence is returned whole.
  const std::size_t from = at + 7;
  return guide.substr(from, guide.find("```", from) - from);
}

// A plain TEST and not the fixture: it drops the accounts and ledger tables, which on the shared
// server would break the other tests.
TEST(AdminToolOnTheGatewaysTables, EveryCommandWorksAndTopupsWaitForTheirLedger) {
  // A server of its own, whose accounts table has the gateway's columns only
  // (no id; appid is the primary key) and no ledger.
  testsupport::PrivateServices services("admin-tables");
  // Start returns an error text, empty on success; without a server there is no point in going on.
  ASSERT_EQ(services.Start(), "");
  e2e::Sql sql(services.MysqlAddress());
  sql.Exec("DROP TABLE thirdparty.user, thirdparty.topup");
  sql.Exec(
      "CREATE TABLE thirdparty.user (appid VARCHAR(64) NOT NULL, secretkey VARCHAR(255), "
      "amount BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (appid))");
  Tool tool("thirdparty", services.MysqlAddress());
  const std::string appid = "plain-shop";

  Ran created = tool({"account", "create", appid, "--balance", "70"});
  ASSERT_EQ(created.status, 0) << created.err;
  ASSERT_TRUE(isSecret(created.out)) << created.out;
  // Queries anew at each call, so a check sees the row as the last command left it.
  auto account = [&] {
    return sql.Rows("SELECT secretkey, amount FROM thirdparty.user WHERE appid=" +
                    sql.Quote(appid));
  };
  ASSERT_EQ(account().size(), 1u);
  EXPECT_EQ(account()[0]["secretkey"], created.out.substr(0, 64));
  EXPECT_EQ(account()[0]["amount"], "70");

  Ran again = tool({"account", "create", appid});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already has an account"), std::string::npos) << again.err;

  Ran rotated = tool({"account", "rotate", appid});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_EQ(account()[0]["secretkey"], rotated.out.substr(0, 64));

  // Only a log row: the account keeps its 70, although the row's surplus says 65, and show is
  // expected to report 70 below.
  sql.Exec("INSERT INTO thirdparty.log (appid, url, price, surplus, create_time) VALUES (" +
           sql.Quote(appid) + ",'/r',5,65,'2026-04-01 10:00:00')");
  Ran usage = tool({"usage", appid});
  ASSERT_EQ(usage.status, 0) << usage.err;
  EXPECT_NE(usage.out.find("2026-04-01  /r            1         0             5\n"),
            std::string::npos)
      << usage.out;

  // The same sentence is expected from two commands with different outcomes: show still succeeds
  // and prints it in place of the top-up count, while topup refuses to run.
  const std::string missing = "the table thirdparty.topup is missing";
  Ran shown = tool({"account", "show", appid});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("balance        70\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("charged calls  1"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("top-ups        not recorded: " + missing), std::string::npos)
      << shown.out;

  // INV-1 is used again after the ledger exists and must then be accepted, so this refusal may not
  // leave a trace of it.
  Ran refused = tool({"topup", appid, "30", "--ref", "INV-1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(missing), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("nothing added"), std::string::npos) << refused.err;
  EXPECT_EQ(account()[0]["amount"], "70");

  // The operator guide's statement adds the ledger; top-ups work from then on.
  const std::string ledger = guideStatement("CREATE TABLE IF NOT EXISTS thirdparty.topup");
  // An empty text means that the guide could not be read or no longer holds the statement; running
  // it would give a less clear failure.
  ASSERT_FALSE(ledger.empty());
  sql.Exec(ledger);
  // The same command that was refused now brings 70 to 100.
  Ran topped = tool({"topup", appid, "30", "--ref", "INV-1"});
  ASSERT_EQ(topped.status, 0) << topped.err;
  EXPECT_NE(topped.out.find("balance now 100"), std::string::npos) << topped.out;
  // The new table must also stop repeats: show still gives one top-up and a total of 30 after
  // this, not 60.
  Ran repeated = tool({"topup", appid, "30", "--ref", "INV-1"});
  EXPECT_EQ(repeated.status, 0) << repeated.err;
  EXPECT_NE(repeated.out.find("nothing added"), std::string::npos) << repeated.out;
  Ran after = tool({"account", "show", appid});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.out.find("balance        100\n"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("top-ups        1, total 30 (last "), std::string::npos) << after.out;
}

TEST_F(AdminTool, TheSameReferenceFromTwoTerminalsAtOnceAddsOnce) {
  const std::string appid = e2e::AddAccount(sql, "adm-twice", std::string("k"), 0);
  // Whether the two runs really overlap is up to the scheduler, so several rounds raise the chance
  // of hitting the race.
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string ref = newReference("twice");
    Ran a, b;
    // Each thread writes to its own Ran, and both are joined before the results are read, so no
    // lock is needed.
    std::thread first([&] { a = tool({"topup", appid, "40", "--ref", ref}); });
    std::thread second([&] { b = tool({"topup", appid, "40", "--ref", ref}); });
    first.join();
    second.join();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    // Adds two booleans: exactly one run may report a new balance. The other also ends with status
    // 0, as a repeat does.
    const int added = (a.out.find("balance now") != std::string::npos) +
                      (b.out.find("balance now") != std::string::npos);
    EXPECT_EQ(added, 1) << a.out << b.out;
    EXPECT_EQ(topups("reference", ref), 1);
  }
  // 6 rounds of 40 make 240; a reference applied twice in one round would show as 280 or more.
  EXPECT_EQ(e2e::Balance(sql, appid), 40 * kRounds);
}

TEST_F(AdminTool, LedgerAndBalanceAgreeWhileTopupsRaceChargedCalls) {
  // The backend answers with one fixed body, which lets the callers below recognise a call that
  // went through by comparing the reply with it.
  e2e::Backend backend([](const e2e::Seen&) {
    return e2e::Answer{200, {}, R"({"error_code":0})"};
  });
  const std::string db = e2e::TestDatabase(sql);
  const std::int64_t route = e2e::UniqueId();
  const std::string path = "/adm/race/" + std::to_string(route);
  constexpr std::int64_t kPrice = 7;
  e2e::AddRoute(sql, db, {route, path, backend.Url(), kPrice, 1000});

  const std::string appid = newAppid("race");
  Ran created = tool({"account", "create", appid, "--balance", "50"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string secret = created.out.substr(0, 64);
  e2e::Gateway gw(db);

  // 48 calls at 7 would cost 336, more than the opening 50 and the 108 topped up together. Calls
  // may therefore fail for want of balance, and the final sum goes by the calls charged, not by
  // those sent.
  constexpr int kTopups = 8, kCallers = 4, kCallsEach = 12;
  std::atomic<int> passed{0}, failedTopups{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kTopups; ++i) {
    // `i` is copied because the loop moves on while the thread runs; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Amounts run from 10 to 17, each under a reference of its own, so none is taken for a
      // repeat.
      Ran r = tool({"topup", appid, std::to_string(10 + i), "--ref", newReference("race")});
      if (r.status != 0) ++failedTopups;
    });
  }
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([&] {
      e2e::Client client(gw.Port());
      for (int i = 0; i < kCallsEach; ++i) {
        e2e::Reply reply =
            client.Send("POST", path + "?appid=" + appid, e2e::Signed(appid, secret), "{}");
        // Counts a call only when the backend's exact body comes back; a refusal with another body
        // leaves the count alone.
        if (reply.body == R"({"error_code":0})") ++passed;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failedTopups, 0);
  const std::int64_t charged =
      count("SELECT COUNT(*) FROM thirdparty.log WHERE error_code=0 AND appid=" + sql.Quote(appid));
  const std::int64_t toppedUp =
      count("SELECT COALESCE(SUM(amount),0) FROM thirdparty.topup WHERE appid=" + sql.Quote(appid));
  EXPECT_EQ(topups("appid", appid), kTopups);
  // 10 + 11 + ... + 17 is 8 * 10 plus 0 + 1 + ... + 7 = 28, so 108.
  EXPECT_EQ(toppedUp, 8 * 10 + 28);
  // Ties the log to what the callers saw: one charged row for each reply passed through.
  EXPECT_EQ(charged, passed.load());
  // Without a single charged call the balance check below would hold with no race having taken
  // place.
  EXPECT_GT(charged, 0);
  // With 20 charged calls, for example, 50 + 108 - 140 leaves 18. An update lost between a top-up
  // and a charge would break the equation.
  EXPECT_EQ(e2e::Balance(sql, appid), 50 + toppedUp - kPrice * charged);
}

}  // namespace
