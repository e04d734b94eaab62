// Loading the route table from a real MariaDB server (GATEWAY_MYSQL_*) with
// the slot lists in a real Redis server (GATEWAY_REDIS_ADDR), both started by
// scripts/services. This test binary owns a database of its own, named after
// its process, holding its own front_proxy table; route ids are this
// process's too.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/gatecode/gatecode.h"
#include "core/router/router.h"
#include "platform/await/run.h"
#include "zxbase/mysql/mysql.h"
#include "zxbase/redis/redis.h"
#include "zxbase/redis/server.h"

namespace {

// Blocks until the coroutine has finished and hands back its result, so that plain test code and
// void helpers can call the asynchronous database API.
template <class T>
T Sync(boost::asio::awaitable<T> call) {
  return platform::RunToCompletion(std::move(call));
}

using Args = zxbase::mysql::Args;

// A missing variable is recorded as a non-fatal failure because gtest's fatal macros need a void
// function. The caller carries on with an empty string, and the test is already marked failed.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set: start the servers with "
                  << "eval \"$(bash scripts/services start)\" or run scripts/test";
    return "";
  }
  return value;
}

// With process id 4321 this is "router_test_4321". Only letters, digits and underscores occur, so
// the name goes into the SQL statements unquoted.
const std::string kDatabase = "router_test_" + std::to_string(getpid());

// The default address is read from the environment at each call that omits it, not once at start.
std::unique_ptr<zxbase::mysql::Mysql> openDb(
    const std::string& database, const std::string& address = env("GATEWAY_MYSQL_ADDR")) {
  auto db = std::make_unique<zxbase::mysql::Mysql>();
  db->Address = address;
  db->UserName = env("GATEWAY_MYSQL_USER");
  db->PassWord = env("GATEWAY_MYSQL_PASSWORD");
  db->DBName = database;
  // The outcome of Init is not examined here, so a server that cannot be reached still yields an
  // object. NoRoutesIsAnError relies on that to pass such a connection to the loader.
  Sync(db->Init());
  return db;
}

// A failed ASSERT leaves only this helper. The calling test or SetUp goes on with its next line,
// though the failure is recorded.
void mustExec(zxbase::mysql::Mysql& db, const std::string& sql, const Args& args = {}) {
  zxbase::mysql::ExecOutcome out = Sync(db.ExecBySqlByTx(nullptr, sql, args));
  ASSERT_TRUE(out.result) << sql << ": " << out.error;
}

// Creates this process's database before the tests and drops it afterwards.
class DatabaseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto admin = openDb("");
    // Process ids are reused, so a run that ended without TearDown may have left a database of
    // this name.
    mustExec(*admin, "DROP DATABASE IF EXISTS " + kDatabase);
    mustExec(*admin, "CREATE DATABASE " + kDatabase);
    // A second connection that names the new database, so that front_proxy needs no qualifier. The
    // table has no unique key on id, which lets tests insert shared and NULL ids.
    auto db = openDb(kDatabase);
    // `seq` keeps the rows in insertion order; the loader ignores it.
    mustExec(*db,
             "CREATE TABLE front_proxy (seq INT AUTO_INCREMENT PRIMARY KEY, id BIGINT NULL, "
             "url VARCHAR(255) NULL, status INT NULL, timeout INT NULL, remark VARCHAR(255) NULL, "
             "server VARCHAR(255) NULL, price BIGINT NULL, pool_size INT NULL)");
  }
  // The temporary connection lives until the end of the full expression, so the reference passed
  // to mustExec stays valid throughout the call.
  void TearDown() override { mustExec(*openDb(""), "DROP DATABASE IF EXISTS " + kDatabase); }
};

// gtest takes ownership of the environment and deletes it. Registration happens during static
// initialization, but SetUp runs only when the tests start, when kDatabase has been built.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DatabaseEnvironment);

// A route id owned by this process.
std::int64_t routeId(int n) { return std::int64_t{getpid()} * 1000 + n; }

// A route's slot list: its elements joined by ",", or "(none)" when the key
// does not exist.
std::string slotList(RedisDirect& redis, const std::string& key) {
  return redis.Run({"EXISTS", key}) == "0" ? "(none)" : redis.List(key);
}

// One row of front_proxy; nothing in an optional stands for NULL.
struct Row {
  // The initializers in the tests follow this field order, which differs from the column order of
  // the INSERT statement; Insert maps one to the other by name.
  std::optional<std::int64_t> id;
  std::optional<std::string> url;
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> poolSize;
  std::optional<std::string> server;
  // The defaults from here on let a test row stop after the server.
  std::optional<std::int64_t> price = std::nullopt;
  std::optional<std::int64_t> timeout = std::nullopt;
  std::optional<std::string> remark = std::nullopt;
};

// Quotes and backslashes get a backslash in front, since MariaDB by default reads a backslash in a
// literal as an escape: a'b becomes 'a\'b'. NULL is written without quotes, or it would be stored
// as text.
std::string sqlText(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char c : *v) out += c == '\'' || c == '\\' ? std::string(1, '\\') + c : std::string(1, c);
  return out + "'";
}
std::string sqlInt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

class RouteLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    gatecode::InitErrMap();
    zxbase::redis::InitRedisBySize("other=" + env("GATEWAY_REDIS_ADDR"), std::chrono::seconds(240),
                                   std::chrono::seconds(2));
    db_ = openDb(kDatabase);
    // The table is shared by all tests of this binary, so each one starts by emptying it. The
    // "empty table" case depends on this.
    mustExec(*db_, "DELETE FROM front_proxy");
  }

  // One statement per row gives seq the order of the vector. That order matters for rows with the
  // same url or id, where the later one is expected to win.
  void Insert(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      mustExec(*db_,
               "INSERT INTO front_proxy (id, url, status, timeout, remark, server, price, "
               "pool_size) VALUES (" +
                   sqlInt(r.id) + "," + sqlText(r.url) + "," + sqlInt(r.status) + "," +
                   sqlInt(r.timeout) + "," + sqlText(r.remark) + "," + sqlText(r.server) + "," +
                   sqlInt(r.price) + "," + sqlInt(r.poolSize) + ")");
    }
  }

  std::unique_ptr<zxbase::mysql::Mysql> db_;
  RedisDirect redis_;
};

// With process id 4321, key(3) is "reqLimit_velmora_4321003". It must agree with the Key the
// limiter builds, which the test compares for route 1.
std::string key(int n) { return "reqLimit_velmora_" + std::to_string(routeId(n)); }

TEST_F(RouteLoading, RowsBecomeRoutesAndEverySlotListIsReset) {
  Insert({
      {routeId(1), "/r/exact", 1, 3, "http://exact", 10, 30, "exact route"},
      {routeId(2), "/r/v1.0/.*", 1, 0, "http://pattern"},
      {routeId(3), "/r/off", 0, 2, "http://off"},
      {routeId(4), "/r/bad/(x", 1, 2, "http://bad"},
      {routeId(5), "/r/neg", 1, -1, "http://neg"},
      {routeId(6), "/r/nulls", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {routeId(7), "/r/dup", 1, 1, "http://first"},
      {routeId(8), "/r/dup", 1, 2, "http://second"},
      {routeId(9), "/r/a b", 1, 1, "http://blank"},
      {routeId(10), "/r/shared-small", 1, 2, "http://shared-small"},
      {routeId(10), "/r/shared-large", 1, 4, "http://shared-large"},
      {std::nullopt, "/r/no-id", 1, 1, "http://no-id"},
  });
  // Each list starts with three elements that no reset would produce, so a list the loader skipped
  // shows up, also for routes that should end with no key at all.
  for (int n = 1; n <= 10; ++n) redis_.Run({"RPUSH", key(n), "stale", "0", "1"});
  redis_.Run({"RPUSH", "reqLimit_velmora_0", "stale", "0", "1"});

  testing::internal::CaptureStdout();
  router::OrError<router::Manager> table = router::InitRouterManager(*db_);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(table.error, nullptr) << table.error->Text();
  ASSERT_NE(table.value, nullptr);
  // The bad expression is reported on stdout and only its route is dropped; the load as a whole
  // still succeeds.
  EXPECT_NE(log.find("路由 /r/bad/(x 装载异常 missing ): /r/bad/(x\n"), std::string::npos) << log;

  // Every row's list is reset, whatever its status or expression.
  const struct {
    int n;
    std::string list;
  } lists[] = {
      {1, "1,1,1"},  {2, "(none)"}, {3, "1,1"}, {4, "1,1"}, {5, "(none)"},
      {6, "(none)"}, {7, "1"},      {8, "1,1"}, {9, "1"},   {10, "1,1,1,1"},
  };
  // The length follows pool_size: 3 gives "1,1,1", while 0, -1 and NULL leave no key. Id 10 occurs
  // with sizes 2 and 4, and the later row leaves four elements.
  for (const auto& l : lists) EXPECT_EQ(slotList(redis_, key(l.n)), l.list) << "route " << l.n;
  EXPECT_EQ(slotList(redis_, "reqLimit_velmora_0"), "1") << "a NULL id is route id 0";

  const struct {
    std::string path;
    std::string server;  // "" for 1004
  } lookups[] = {
      {"/r/exact", "http://exact"},
      {"/r/exact/more", ""},
      {"/r/v1.0/x", "http://pattern"},
      {"/r/v1x0/x", "http://pattern"},
      {"/pre/r/v1.0/x", "http://pattern"},
      {"/r/off", ""},
      {"/r/bad/(x", ""},
      {"/r/dup", "http://second"},
      {"/r/a b", "http://blank"},
      {"/r/a%20b", ""},
      {"/r/shared-small", "http://shared-small"},
      {"/r/shared-large", "http://shared-large"},
  };
  // "/r/v1.0/.*" is searched as an expression, so its dot accepts the x in "/r/v1x0/x" and a
  // prefix such as "/pre" does not hinder it.
  for (const auto& l : lookups) {
    router::OrError<router::Router> found = table.value->GetRouterRule(l.path);
    // A missing route and a route with an empty Server look alike here, so "/r/nulls" is left out
    // of the table and checked separately below.
    EXPECT_EQ(found.value ? found.value->Server : "", l.server) << l.path;
    if (l.server.empty()) {
      EXPECT_EQ(platform::errors::CodeOf(found.error).code, 1004) << l.path;
    }
  }

  const auto exact = table.value->GetRouterRule("/r/exact").value;
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->Status, 1);
  EXPECT_EQ(exact->TimeOut, 30);
  EXPECT_EQ(exact->ReqUrl, "/r/exact");
  EXPECT_EQ(exact->Remark, "exact route");
  EXPECT_EQ(exact->Price, 10);
  ASSERT_NE(exact->ReqLimit, nullptr);
  EXPECT_EQ(exact->ReqLimit->Key, key(1));
  EXPECT_EQ(exact->ReqLimit->Size, 3);

  const auto nulls = table.value->GetRouterRule("/r/nulls").value;
  ASSERT_NE(nulls, nullptr);
  EXPECT_EQ(nulls->Server, "");
  EXPECT_EQ(nulls->Price, 0);
  EXPECT_EQ(nulls->TimeOut, 0);
  EXPECT_EQ(nulls->Remark, "");
  EXPECT_EQ(nulls->ReqLimit->Size, 0);
  // Limit yields true when the request is refused.
  EXPECT_TRUE(platform::RunToCompletion(nulls->ReqLimit->Limit(util::NewLease()))) << "a NULL pool_size admits nothing";

  // Rows sharing an id share the list, each with its own limiter and Size.
  const auto small = table.value->GetRouterRule("/r/shared-small").value;
  const auto large = table.value->GetRouterRule("/r/shared-large").value;
  ASSERT_TRUE(small && large);
  // This compares the pointers: two limiter objects that work on one Redis key.
  EXPECT_NE(small->ReqLimit, large->ReqLimit);
  EXPECT_EQ(small->ReqLimit->Key, large->ReqLimit->Key);
  EXPECT_EQ(small->ReqLimit->Size, 2);
  EXPECT_EQ(large->ReqLimit->Size, 4);

  // Dropping the database does not touch Redis, so the lists are deleted here.
  for (int n = 1; n <= 10; ++n) redis_.Run({"DEL", key(n)});
  redis_.Run({"DEL", "reqLimit_velmora_0"});
}

TEST_F(RouteLoading, NoRoutesIsAnError) {
  const auto unreachable = openDb(kDatabase, "127.0.0.1:1");
  // The server's own "mysql" schema exists but holds no front_proxy, so connecting works and the
  // query fails.
  const auto noTable = openDb("mysql");
  const struct {
    const char* what;
    zxbase::mysql::Mysql* db;
  } cases[] = {
      {"empty table", db_.get()},
      {"no front_proxy table", noTable.get()},
      {"server unreachable", unreachable.get()},
  };
  for (const auto& c : cases) {
    // Whatever the loader prints about the failing cases is captured and discarded to keep the
    // test output readable.
    testing::internal::CaptureStdout();
    router::OrError<router::Manager> table = router::InitRouterManager(*c.db);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(table.value, nullptr) << c.what;
    ASSERT_NE(table.error, nullptr) << c.what;
    // All three causes give the same text, so a caller cannot tell an empty table from an
    // unreachable server by it.
    EXPECT_EQ(table.error->Text(), "未发现可用路由") << c.what;
    // Unlike the 1004 of a failed lookup, this error carries no code.
    EXPECT_FALSE(table.error->IsCoded()) << c.what;
  }
}

}  // namespace
