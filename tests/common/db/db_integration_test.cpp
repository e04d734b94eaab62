// Start-up of the stores against real MariaDB and Redis servers
// (GATEWAY_MYSQL_*, GATEWAY_REDIS_ADDR from scripts/services), and the
// schema's tables. Each start-up runs in a child process, since it may end
// the process and sets process-wide values.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/db/db.h"
#include "platform/await/run.h"
#include "platform/config/config.h"
#include "zxbase/mysql/mysql.h"
#include "zxbase/redis/redis.h"

namespace fs = std::filesystem;

namespace {

// Lets a plain test body use the result of a coroutine call as an ordinary value. The awaitable is
// taken by value and moved on, because it cannot be copied.
template <class T>
T Sync(boost::asio::awaitable<T> call) {
  return platform::RunToCompletion(std::move(call));
}

// An unset variable and an empty one count the same. The failure is non-fatal, so the caller
// carries on with an empty text and the running test is still marked as failed.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name
                  << " is not set: start the servers with "
                     "eval \"$(bash scripts/services start)\" or run scripts/test";
    return "";
  }
  return v;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ChildResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out, err;
  // Matches a whole line, not a part of one. With out "open=30 idle=6\n", asking for "open=30
  // idle=6" succeeds and asking for "idle=6" fails, because the character before it is a space.
  // The newline put in front of out lets the first line match too; a last line without its newline
  // does not match.
  bool outHasLine(const std::string& line) const {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
  }
};

// Runs `body` in a child process with its standard output and error captured.
ChildResult runChild(const std::function<void()>& body) {
  // mkstemp overwrites the X's with the name it chose, so the names are writable arrays and can be
  // used again below to read and remove the files.
  char outName[] = "/tmp/db_test_out.XXXXXX";
  char errName[] = "/tmp/db_test_err.XXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  // Text still buffered at the fork would be copied into the child and flushed from there into the
  // captured file, so both streams are emptied first.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    // From here on the child has its own copy of memory. What body changes, such as environment,
    // working directory or process-wide configuration, does not reach the parent; only the output
    // and the exit status do. If body ends the process itself, its status is what the parent sees.
    body();
    // _exit does not flush stdio buffers, so without these two calls the last output would be
    // missing from the files.
    std::fflush(stdout);
    std::fflush(stderr);
    // Leaves without exit handlers and without returning into the test runner, which would
    // otherwise go on running the remaining tests in the child as well.
    _exit(0);
  }
  int wstatus = 0;
  // The files are complete only after the child has ended, so the wait comes before the reads. It
  // also reaps the child.
  waitpid(pid, &wstatus, 0);
  ChildResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // Reads by name to start at the beginning: outFd shares its file offset with the child, which
  // has moved it to the end of what it wrote.
  result.out = readFile(outName);
  result.err = readFile(errName);
  close(outFd);
  close(errFd);
  std::remove(outName);
  std::remove(errName);
  return result;
}

// Starts the stores from this configuration text inside the child.
void initFromText(const std::string& yaml) {
  // The text has to be in place before start-up, which takes its settings from this process-wide
  // configuration.
  platform::config::Process().SetText(yaml);
  db::InitDatabases();
}

// Makes the kind of a value visible, so the number 7 and the text "7" give "int:7" and "text:7".
// The names are picked by index and must stay in the order of Value's alternatives; a new
// alternative needs a name here.
std::string typed(const zxbase::Value& v) {
  static const char* kinds[] = {"none", "bool", "int", "float", "double", "text"};
  return std::string(kinds[v.index()]) + ":" + zxbase::ToText(v);
}

// Prints what a started child sees, one "name=value" line each.
void printState() {
  // This query is what shows whether the configured login works. Its outcome is printed rather
  // than asserted, since some tests expect it to fail.
  auto& handle = db::GateWatMySql();
  auto rows = Sync(handle.Query("SELECT DATABASE() AS db"));
  std::printf("query=%s\n", rows ? "ok" : "failed");
  if (rows && !rows->empty()) std::printf("db=%s\n", zxbase::ToText((*rows)[0]["db"]).c_str());
  std::printf("open=%lld idle=%lld\n", static_cast<long long>(handle.MaxOpenConns),
              static_cast<long long>(handle.MaxIdleConns));
  // An empty map prints nothing, so tests can check for emptiness by the absence of "address " or
  // "morvekasta " in the output.
  for (const auto& [k, v] : db::AddressMap())
    std::printf("address %s=%s\n", k.c_str(), typed(v).c_str());
  for (const auto& [k, v] : db::Morvekasta())
    std::printf("morvekasta %s=%s\n", k.c_str(), typed(v).c_str());
  // A name without a pool gives "(absent)" and zeros. The temporary string behind c_str() lives
  // until the end of the printf statement, so the pointer stays valid for the call.
  auto other = zxbase::redis::FindPool("other");
  std::printf("other=%s idle=%llds deadline=%lldms\n",
              other ? other->Address().value_or("(none)").c_str() : "(absent)",
              other ? static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(other->IdleTimeout()).count()) : 0,
              other ? static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(other->Deadline()).count()) : 0);
  std::fflush(stdout);
}

// The indentation makes this a child of a "databases:" line that the caller must write before it.
// The password is quoted so that an empty one is still a text. The two limits are not positive,
// and the tests expect the same 30 and 6 from them as from a configuration that names no limits.
std::string mysqlSection(const std::string& password) {
  return "  mysql:\n"
         "    address: " +
         env("GATEWAY_MYSQL_ADDR") +
         "\n"
         "    user_name: " +
         env("GATEWAY_MYSQL_USER") +
         "\n"
         "    pass_word: \"" +
         password +
         "\"\n"
         "    db_name: thirdparty\n"
         "    maxOpenConns: 0\n"
         "    MAX_IDLE_CONNS: -1\n";
}

TEST(InitDatabases, StartsEveryStore) {
  // Two Redis pools are given as name=address pairs separated by a comma. The address map holds
  // one value for each kind of conversion: whole number, text, fraction, a key "on" that some YAML
  // readers take for a boolean, a quoted number that must stay text, and a nested map that becomes
  // JSON text.
  const std::string yaml = "databases:\n  redis: \"other=" + env("GATEWAY_REDIS_ADDR") +
                           ",cache=127.0.0.1:1\"\n" + mysqlSection("") +
                           "addressMap:\n  north: 1001\n  south: \"S-02\"\n  rate: 1.5\n"
                           "  on: true\n  quoted: \"7\"\n  nested: {a: 1}\n"
                           "morvekasta:\n  k: v\n  n: 3\n";
  // The file leaves the password empty: it comes from GATEWAY_MYSQL_PASSWORD.
  ChildResult r = runChild([&] {
    initFromText(yaml);
    printState();
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string line : {
           "初始化Mysql完成",
           "query=ok",
           "db=thirdparty",
           "open=30 idle=6",
           "address north=int:1001",
           "address south=text:S-02",
           "address rate=double:1.5",
           "address on=bool:true",
           "address quoted=text:7",
           "address nested=text:{\"a\":1}",
           "morvekasta k=text:v",
           "morvekasta n=int:3",
       }) {
    EXPECT_TRUE(r.outHasLine(line)) << "missing \"" << line << "\" in\n" << r.out;
  }
  // Kept out of the list above because the address is known only at run time. With no redisTimeout
  // given, 240 s idle and a 2000 ms deadline are expected.
  EXPECT_TRUE(r.outHasLine("other=" + env("GATEWAY_REDIS_ADDR") + " idle=240s deadline=2000ms")) << r.out;
  EXPECT_EQ(r.out.find("redis addr"), std::string::npos) << "no Redis connection at start";
}

TEST(InitDatabases, PasswordInTheFileIsKept) {
  ChildResult r = runChild([&] {
    // GATEWAY_MYSQL_PASSWORD is still set here, so a failing query shows that the file's password
    // was used in preference to it. Start-up itself completes: the bad login shows only at the
    // query.
    initFromText("databases:\n" + mysqlSection("not-the-password"));
    printState();
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.outHasLine("初始化Mysql完成")) << r.out;
  EXPECT_TRUE(r.outHasLine("query=failed")) << r.out;

  r = runChild([&] {
    // Removed in the child only, so later tests still find the variable. With the file's password
    // empty too, no source is left.
    unsetenv("GATEWAY_MYSQL_PASSWORD");
    initFromText("databases:\n" + mysqlSection(""));
    printState();
  });
  EXPECT_TRUE(r.outHasLine("query=failed")) << r.out;
}

TEST(InitDatabases, EmptyConfigurationIsNoError) {
  // Covers sections that are absent, null or empty. The query line is left unchecked, because no
  // server address is configured.
  for (const std::string yaml :
       {"", "databases:\n", "databases: {}\naddressMap:\nmorvekasta: ''\n"}) {
    ChildResult r = runChild([&] {
      initFromText(yaml);
      printState();
    });
    EXPECT_EQ(r.status, 0) << yaml << r.out << r.err;
    EXPECT_TRUE(r.outHasLine("初始化Mysql完成")) << r.out;
    EXPECT_TRUE(r.outHasLine("other=(absent) idle=0s deadline=0ms")) << r.out;
    EXPECT_TRUE(r.outHasLine("open=30 idle=6")) << r.out;
    EXPECT_EQ(r.out.find("address "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("morvekasta "), std::string::npos) << r.out;
  }
}

TEST(InitDatabases, MalformedSectionsEndTheProcess) {
  struct Case {
    std::string yaml;
    std::string line;  // the last line written
  };
  // The entry with both sections malformed expects the mysql message as the last line, which fixes
  // the order: mysql is checked first and ends the process before morvekasta is reported. A zero
  // duration is refused just like text that is no duration.
  const std::vector<Case> cases = {
      {"databases:\n  mysql: abc\n", "mysql配置异常 cannot convert text \"abc\" into a record"},
      {"databases:\n  mysql: [a]\n", "mysql配置异常 cannot convert a list into a record"},
      {"morvekasta: abc\n", "morvekasta配置异常 cannot convert text \"abc\" into a map"},
      {"morvekasta: [1, 2]\n", "morvekasta配置异常 cannot convert a list into a map"},
      {"databases:\n  mysql: abc\nmorvekasta: abc\n",
       "mysql配置异常 cannot convert text \"abc\" into a record"},
      {"databases:\n  redisTimeout: soon\n",
       "databases.redisTimeout: \"soon\" is not a positive duration such as 2s or 500ms"},
      {"databases:\n  redisTimeout: 0s\n",
       "databases.redisTimeout: \"0s\" is not a positive duration such as 2s or 500ms"},
  };
  for (const Case& c : cases) {
    ChildResult r = runChild([&] {
      initFromText(c.yaml);
      // Reached only if start-up comes back, so the absence of this word below proves that the
      // process ended inside initFromText.
      std::printf("returned\n");
    });
    EXPECT_EQ(r.status, 1) << c.yaml;
    // Compares only the end of the output, so earlier lines, or a prefix on the same line, do not
    // matter.
    EXPECT_TRUE(r.out.ends_with(c.line + "\n")) << c.yaml << "\n" << r.out;
    EXPECT_EQ(r.out.find("初始化Mysql完成"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("returned"), std::string::npos) << r.out;
  }
}

TEST(InitDatabases, RedisTimeoutIsEveryCommandsDeadline) {
  struct Case {
    std::string yaml;
    std::string line;
  };
  // A fraction and a bare number are accepted as well: 1.5s becomes 1500 ms, and 3 is read as
  // seconds, giving 3000 ms. The idle time stays at 240 s. Nothing has to listen at a:1, since the
  // pool is only looked up.
  const std::vector<Case> cases = {
      {"databases:\n  redis: other=a:1\n  redisTimeout: 250ms\n", "other=a:1 idle=240s deadline=250ms"},
      {"databases:\n  redis: other=a:1\n  redisTimeout: 1.5s\n", "other=a:1 idle=240s deadline=1500ms"},
      {"databases:\n  redis: other=a:1\n  redisTimeout: 3\n", "other=a:1 idle=240s deadline=3000ms"},
  };
  for (const Case& c : cases) {
    ChildResult r = runChild([&] {
      initFromText(c.yaml);
      printState();
    });
    EXPECT_EQ(r.status, 0) << c.yaml << r.out << r.err;
    EXPECT_TRUE(r.outHasLine(c.line)) << c.yaml << "\n" << r.out;
  }
}

TEST(InitDatabases, AddressMapThatIsNoMappingIsIgnored) {
  ChildResult r = runChild([&] {
    initFromText("addressMap: abc\n");
    printState();
  });
  // Unlike the same text under morvekasta, which ends the process with status 1, this is reported
  // and start-up goes on.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.outHasLine("addressMap ignored: cannot convert text \"abc\" into a map")) << r.out;
  // The trailing space matters: it matches printState's lines but not the "addressMap ignored"
  // message.
  EXPECT_EQ(r.out.find("address "), std::string::npos) << r.out;
}

TEST(InitDatabases, MissingOrBrokenFileEndsTheProcess) {
  std::string tmpl = (fs::temp_directory_path() / "db_test.XXXXXX").string();
  // mkdtemp fills in the X's inside tmpl itself, hence the writable data().
  const fs::path dir = mkdtemp(tmpl.data());
  fs::create_directories(dir / "broken/etc");
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // child reads it. The list is left unclosed to make the YAML invalid.
  std::ofstream(dir / "broken/etc/config.yaml") << "databases: [1,\n";
  struct Case {
    fs::path cwd;
    std::string errorPart;
  };
  // The top directory has no etc folder, which gives the "not found" case; "broken" has the file
  // but with invalid content.
  const std::vector<Case> cases = {
      {dir, "configuration file \"./etc/config.yaml\" not found; searched in: " + dir.string()},
      {dir / "broken", "cannot parse configuration file ./etc/config.yaml"},
  };
  for (const Case& c : cases) {
    ChildResult r = runChild([&] {
      // The file name is relative, so the working directory decides which case is met. The change
      // stays within the child.
      fs::current_path(c.cwd);
      platform::config::Process().SetFileName("./etc/config.yaml");
      db::InitDatabases();
      std::printf("returned\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << r.err;
    // Errors of this kind go to standard error. Empty standard output also rules out "returned".
    EXPECT_EQ(r.out, "");
  }
  fs::remove_all(dir);
}

// The tables as the gateway's statements use them, in strict mode.
class SchemaTest : public ::testing::Test {
 protected:
  // These tests connect from the test process itself with their own handle, not through
  // InitDatabases. The process id and test name in appid_ keep rows of parallel runs apart and let
  // TearDown remove just this test's user row.
  void SetUp() override {
    db_.Address = env("GATEWAY_MYSQL_ADDR");
    db_.UserName = env("GATEWAY_MYSQL_USER");
    db_.PassWord = env("GATEWAY_MYSQL_PASSWORD");
    db_.DBName = "thirdparty";
    Sync(db_.Init());
    appid_ = "schema-test-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Runs even after a failed ASSERT. It covers the user table only; rows in the log table are
  // deleted by the test that adds them.
  void TearDown() override {
    (void)Sync(db_.UpdateOrDeleteBySqlByTx(nullptr, "delete from thirdparty.user where appid=?",
                                      {appid_}));
  }
  zxbase::mysql::Mysql db_;
  std::string appid_;
};

TEST_F(SchemaTest, SchemaLoadsAgain) {
  const std::string addr = env("GATEWAY_MYSQL_ADDR");
  const std::string cmd = "mariadb --no-defaults -h " + addr.substr(0, addr.rfind(':')) + " -P " +
                          addr.substr(addr.rfind(':') + 1) + " -u " + env("GATEWAY_MYSQL_USER") +
                          " -p" + env("GATEWAY_MYSQL_PASSWORD") + " < " +
                          env("GATEWAY_SOURCE_DIR") + "/sql/schema.sql";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  auto mode = Sync(db_.Query("select @@sql_mode as m"));
  ASSERT_TRUE(mode && !mode->empty());
  // In strict mode a value that does not fit is an error instead of being cut, so a successful
  // insert in the other tests means that the column could hold it.
  EXPECT_NE(zxbase::ToText((*mode)[0]["m"]).find("STRICT_TRANS_TABLES"), std::string::npos);
}

TEST_F(SchemaTest, UserIsOneTableForCheckAndBilling) {
  // The statements here name the table both as "user" and as "thirdparty.user"; seeing each
  // other's changes shows that both reach the same one. first is the number of rows affected.
  EXPECT_EQ(Sync(db_.InsertBatch("user", {"appid", "amount"}, {appid_, int64_t{5}})).first, 1);
  auto rows = Sync(db_.SelectBySql("select * from user where appid=?", {appid_}));
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0]["secretkey"], zxbase::Value{}) << "secretkey may be NULL";
  EXPECT_EQ(Sync(db_.UpdateOrDeleteBySqlByTx(nullptr,
                                        "update thirdparty.user set amount=amount-? where appid=?",
                                        {int64_t{7}, appid_})),
            1);
  rows = Sync(db_.SelectBySql("select amount from user where appid=?", {appid_}));
  ASSERT_TRUE(rows && rows->size() == 1);
  // 5 - 7 = -2: the balance may go below zero, which an unsigned column would refuse.
  EXPECT_EQ((*rows)[0]["amount"], zxbase::Value{int64_t{-2}}) << "amount is signed";
}

TEST_F(SchemaTest, LogTakesBothRowShapesOfAnySize) {
  // A body at the server's limit, with bytes that are not UTF-8.
  std::string body(8 * 1024 * 1024, 'x');
  // 0xff occurs nowhere in UTF-8, and 0xc3 starts a two-byte character that is cut off here by the
  // end of the text. A column that checks its character set would reject either.
  body[0] = '\xff';
  body[body.size() - 1] = '\xc3';
  // 70000 bytes is more than the 65535 that a TEXT column holds.
  const std::string longText(70000, '\xfe');  // what a caller may send as appid, headers, address
  const std::string when = "2026-01-02 03:04:05";

  auto billing =
      Sync(db_.InsertBatch("thirdparty.log",
                      {"appid", "url", "param", "result", "price", "surplus", "ip", "create_time"},
                      {appid_, "/v1/.*", body, body, int64_t{10}, int64_t{90}, longText, when}));
  ASSERT_EQ(billing.first, 1);
  EXPECT_GT(billing.second, 0) << "AUTO_INCREMENT id";

  auto error = Sync(db_.InsertBatch("thirdparty.log",
                               {"appid", "url", "header", "param", "price", "surplus", "error_code",
                                "error_msg", "ip", "create_time"},
                               {longText, "/v1/.*", longText, body, int64_t{10}, int64_t{0},
                                int64_t{1002}, longText, longText, when}));
  ASSERT_EQ(error.first, 1);
  // Growing ids are what lets "order by id" below return the billing row first.
  EXPECT_GT(error.second, billing.second);

  auto rows = Sync(db_.SelectBySql(
      "select id, length(param) as p, header, result, error_code, error_msg, create_time "
      "from thirdparty.log where id in (?, ?) order by id",
      {billing.second, error.second}));
  ASSERT_TRUE(rows && rows->size() == 2);
  // The rows are const references, so columns are read with at(), which throws on a missing name.
  const auto& b = (*rows)[0];
  const auto& e = (*rows)[1];
  // length() counts bytes, so 8388608 shows that nothing was cut, without fetching the body back.
  EXPECT_EQ(b.at("p"), zxbase::Value{int64_t{8 * 1024 * 1024}});
  // The billing insert names no header, error_code or error_msg, and the error insert no result.
  // The defaults must be an empty text and 0, not NULL.
  EXPECT_EQ(b.at("header"), zxbase::Value{std::string()});
  EXPECT_EQ(b.at("error_code"), zxbase::Value{int64_t{0}});
  EXPECT_EQ(b.at("error_msg"), zxbase::Value{std::string()});
  EXPECT_EQ(b.at("create_time"), zxbase::Value{when});
  EXPECT_EQ(e.at("result"), zxbase::Value{std::string()});
  EXPECT_EQ(e.at("error_code"), zxbase::Value{int64_t{1002}});
  // Deletes by id because the error row carries longText as its appid, so appid_ would not find
  // it.
  EXPECT_EQ(Sync(db_.UpdateOrDeleteBySqlByTx(nullptr, "delete from thirdparty.log where id in (?, ?)",
                                        {billing.second, error.second})),
            2);
}

}  // namespace
