// `gateway --check`, `--version`, `--help`: one configuration per case in a
// working directory of its own, the binary run to its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Runs the gateway binary to its end under different arguments and configurations, and judges it
// by exit status, standard output and standard error. Suite setup prepares three databases that
// the tests share: one with a valid route, one with four route rows that produce three complaints,
// and one whose route table is empty. Each test builds its configuration from the text of
// StoresYaml, edited where a case needs a fault, and passes it to run, which writes the files,
// starts the binary and returns what it printed.
class CheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sql_ = new Sql;
    good_ = TestDatabase(*sql_);
    // The name derives from good_, so the DROP below clears what an earlier run with the same name
    // may have left.
    bad_ = good_ + "_bad";
    sql_->Exec("DROP DATABASE IF EXISTS " + bad_);
    sql_->Exec("CREATE DATABASE " + bad_);
    // LIKE copies the columns and indexes but no rows, so the table holds just the routes added
    // below.
    sql_->Exec("CREATE TABLE " + bad_ + ".front_proxy LIKE thirdparty.front_proxy");
    goodId_ = UniqueId();
    AddRoute(*sql_, good_, {goodId_, "/check/good/v1.0/.*", "http://127.0.0.1:9/base"});
    const std::int64_t group = UniqueId();
    // Positions matter: the "broken routes" case builds its expected messages from these indexes.
    // Entry 2 is valid by itself and is named only as the row whose url entry 3 repeats.
    badIds_ = {group, UniqueId(), UniqueId(), UniqueId()};
    AddRoute(*sql_, bad_, {badIds_[0], "/check/(unclosed", "http://127.0.0.1:9"});
    AddRoute(*sql_, bad_, {badIds_[1], "/check/noserver", "not a url"});
    AddRoute(*sql_, bad_, {badIds_[2], "/check/twice", "http://127.0.0.1:9"});
    AddRoute(*sql_, bad_, {badIds_[3], "/check/twice", "https://backend.example"});
    // The table exists but has no rows, so the "no routes" case meets an empty result and not a
    // missing table.
    sql_->Exec("CREATE DATABASE IF NOT EXISTS " + good_ + "_empty");
    sql_->Exec("CREATE TABLE IF NOT EXISTS " + good_ + "_empty.front_proxy LIKE thirdparty.front_proxy");
  }
  static void TearDownTestSuite() {
    sql_->Exec("DROP DATABASE IF EXISTS " + bad_);
    sql_->Exec("DROP DATABASE IF EXISTS " + good_ + "_empty");
    delete sql_;
  }

  // Runs the binary with `args` over these files; nothing for a file not written.
  static Finished run(const std::vector<std::string>& args, const std::string& config,
                      const std::string& logging = "level: info\n") {
    const std::string dir = WorkingDirectory();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the binary starts. An empty text still creates an empty file.
    std::ofstream(dir + "/etc/config.yaml") << config;
    std::ofstream(dir + "/zxlog/config.yaml") << logging;
    Finished f = RunBinary(dir, args);
    // With an error_code, remove_all reports a failed removal without throwing, so the finished
    // run is still returned.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return f;
  }

  static inline Sql* sql_ = nullptr;
  static inline std::string good_;
  static inline std::string bad_;
  static inline std::int64_t goodId_ = 0;
  static inline std::vector<std::int64_t> badIds_;
};

// Counts line ends, so a last line without one is not counted: "a\nb" gives 1.
std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(CheckTest, GoodConfigurationPassesWithoutTouchingSlotLists) {
  const std::string key = "reqLimit_velmora_" + std::to_string(goodId_);
  // Deleting the key first makes the EXISTS below meaningful: "0" then shows that the check did
  // not create it.
  RedisCommand({"DEL", key});
  Finished f = run({"--check"}, "server:\n  address: \"127.0.0.1:0\"\n  forwardDelay: 1s\n" + StoresYaml(good_));
  EXPECT_EQ(f.status, 0) << f.out << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find("configuration OK"), std::string::npos) << f.err;
  EXPECT_EQ(RedisCommand({"EXISTS", key}), "0");
}

TEST_F(CheckTest, EachProblemIsOneLine) {
  int closed = 0;
  {
    // A loopback port that nothing listens on.
    Backend probe([](const Seen&) { return Answer{}; });
    // The port is read while probe lives; the end of the block destroys probe, and the number
    // stays for the unreachable cases.
    closed = probe.Port();
  }
  const std::string stores = StoresYaml(good_);
  // Edits the first match in a fresh copy, so cases don't affect each other. `from` must occur in
  // the text: otherwise find gives npos and replace throws std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = stores;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string unreachable = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string name;
    std::string config;
    std::string logging;
    std::vector<std::string> expected;  // one fragment per line of output, in order
  };
  const std::vector<Case> cases = {
      {"malformed yaml", "server:\n  address: [1, 2\n" + stores, "level: info\n", {"line 3"}},
      {"malformed logging yaml", stores, "level: info\n  stdout: [\n", {"zxlog/config.yaml: yaml-cpp: error at line 2"}},
      {"unknown key", "server:\n  adress: \":8080\"\n" + stores, "", {"adress: unknown key"}},
      {"status listener on the callers' port",
       "server:\n  address: \"127.0.0.1:18080\"\n  adminAddress: \"18080\"\n" + stores,
       "",
       {"adminAddress: \":18080\" uses the port of address \"127.0.0.1:18080\""}},
      {"bad duration and size",
       "server:\n  readTimeout: 10 parsecs\n  clientMaxBodySize: 12 furlongs\n" + stores,
       "",
       {"readTimeout: \"10 parsecs\" is not a duration", "clientMaxBodySize: \"12 furlongs\" is not a size"}},
      {"redis unreachable", replaced(RequireEnv("GATEWAY_REDIS_ADDR"), unreachable), "",
       {"redis " + unreachable + ": PING failed"}},
      {"no redis pool", replaced("other=", "limits="), "", {"no address for the pool \"other\""}},
      {"mysql unreachable", replaced(RequireEnv("GATEWAY_MYSQL_ADDR"), unreachable), "",
       {"mysql " + unreachable + ": cannot connect or query"}},
      {"no galera node up", replaced(RequireEnv("GATEWAY_MYSQL_ADDR"), unreachable + "," + unreachable), "",
       {"mysql cluster " + unreachable + "," + unreachable + ": no listed node is synced"}},
      {"no routes", replaced("dbName: " + good_, "dbName: " + good_ + "_empty"), "", {"未发现可用路由"}},
      {"broken routes", replaced("dbName: " + good_, "dbName: " + bad_), "",
       {"id " + std::to_string(badIds_[0]) + ": url \"/check/(unclosed\" does not compile",
        "id " + std::to_string(badIds_[1]) + ": server \"not a url\" is not an http or https URL",
        "id " + std::to_string(badIds_[3]) + ": url \"/check/twice\" is also the url of id " +
            std::to_string(badIds_[2])}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finished f = run({"--check"}, c.config, c.logging);
    EXPECT_EQ(f.status, 1) << f.out << f.err;
    EXPECT_EQ(lineCount(f.out), c.expected.size()) << f.out;
    std::size_t at = 0;
    for (const std::string& fragment : c.expected) {
      // Searching resumes at the end of the line just matched, so two fragments cannot share a
      // line. Together with the line count this ties each fragment to its own line: three
      // fragments need three lines, in this order. After a miss `at` stays put, and the remaining
      // fragments are still looked for.
      std::size_t found = f.out.find(fragment, at);
      EXPECT_NE(found, std::string::npos) << "missing \"" << fragment << "\" in:\n" << f.out;
      if (found != std::string::npos) at = f.out.find('\n', found);
    }
  }
}

TEST_F(CheckTest, VersionHelpAndUnknownArguments) {
  const std::string stores = StoresYaml(good_);
  Finished version = run({"--version"}, stores);
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("gateway ")) << version.out;
  Finished help = run({"--help"}, stores);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--check"), std::string::npos) << help.out;
  Finished unknown = run({"--frobnicate"}, stores);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown argument \"--frobnicate\""), std::string::npos) << unknown.err;
  // Each argument is accepted alone, so status 2 here comes from their number. A failed check
  // exits with 1 instead.
  Finished two = run({"--check", "--version"}, stores);
  EXPECT_EQ(two.status, 2);
  EXPECT_NE(two.err.find("one argument at most"), std::string::npos) << two.err;
}

}  // namespace
}  // namespace e2e
