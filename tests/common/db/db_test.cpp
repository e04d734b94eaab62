// Reading the store settings: key-name matching of "databases.mysql" and the
// values kept in the address map.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "common/db/db.h"

namespace {

TEST(ScanMysql, KeysNameMembersIgnoringCaseAndSeparators) {
  struct Case {
    std::string yaml;
    // Filled by position: Address, UserName, PassWord, DBName, MaxOpenConns, MaxIdleConns. A
    // change to the order of members in db::Mysql changes what the rows mean.
    db::Mysql want;
  };
  const std::vector<Case> cases = {
      {"{address: 'h:1', user_name: u, password: p, db_name: d, max_open_conns: 5, "
       "maxIdleConns: 2}",
       {"h:1", "u", "p", "d", 5, 2}},
      {"{Address: 'h:1', userName: u, PASS-WORD: p, dbname: d, MAXOPENCONNS: 5, max.idle.conns: 2}",
       {"h:1", "u", "p", "d", 5, 2}},
      {"{USERNAME: u, user: ignored, db: ignored, other: 1}", {"", "u", "", "", 0, 0}},
      // Texts are taken as written; integers through the integer conversion.
      {"{password: 0123, userName: 1.50, maxOpenConns: '0x1F', maxIdleConns: abc}",
       {"", "1.50", "0123", "", 31, 0}},
      {"{maxOpenConns: 2.9, maxIdleConns: -1}", {"", "", "", "", 2, -1}},
      {"{maxOpenConns: true, maxIdleConns: ' 7'}", {"", "", "", "", 1, 0}},
      {"{dbName: }", {"", "", "", "", 0, 0}},
      {"", {}},
      {"{}", {}},
  };
  for (const Case& c : cases) {
    // A new object for each row, so a key the row leaves out shows the default and not the value
    // of the row before.
    db::Mysql got;
    // An empty return means success. Unknown keys and integers that cannot be read, such as abc,
    // still count as success.
    EXPECT_EQ(db::ScanMysql(YAML::Load(c.yaml), got), "") << c.yaml;
    EXPECT_EQ(got.Address, c.want.Address) << c.yaml;
    EXPECT_EQ(got.UserName, c.want.UserName) << c.yaml;
    EXPECT_EQ(got.PassWord, c.want.PassWord) << c.yaml;
    EXPECT_EQ(got.DBName, c.want.DBName) << c.yaml;
    EXPECT_EQ(got.MaxOpenConns, c.want.MaxOpenConns) << c.yaml;
    EXPECT_EQ(got.MaxIdleConns, c.want.MaxIdleConns) << c.yaml;
  }
}

// A number without a unit counts as seconds, so 2 becomes 2000 ms, and units add up, so 1m30s
// becomes 90000 ms. Unlike an integer that cannot be read, a deadline that cannot be read is an
// error.
TEST(ScanMysql, DeadlinesAreDurations) {
  using std::chrono::milliseconds;
  struct Case {
    std::string yaml;
    milliseconds connect;
    milliseconds query;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", milliseconds(0), milliseconds(0), ""},
      {"{connectTimeout: 5s, query_timeout: 250ms}", milliseconds(5000), milliseconds(250), ""},
      {"{CONNECT-TIMEOUT: 2, queryTimeout: 1m30s}", milliseconds(2000), milliseconds(90000), ""},
      {"{queryTimeout: soon}", milliseconds(0), milliseconds(0),
       "queryTimeout: \"soon\" is not a duration such as 5s, 250ms or 5"},
  };
  for (const Case& c : cases) {
    db::Mysql got;
    EXPECT_EQ(db::ScanMysql(YAML::Load(c.yaml), got), c.error) << c.yaml;
    // The deadlines are compared on the failing row too: the one that could not be read stays at
    // zero.
    EXPECT_EQ(got.ConnectTimeout, c.connect) << c.yaml;
    EXPECT_EQ(got.QueryTimeout, c.query) << c.yaml;
  }
}

TEST(ScanMysql, NonMappingIsAnError) {
  // One plain text, one list and one number. An empty document and {} are not in this list, as the
  // first table accepts both with every field at its default.
  for (const std::string yaml : {"abc", "[a, b]", "42"}) {
    db::Mysql got;
    EXPECT_NE(db::ScanMysql(YAML::Load(yaml), got), "") << yaml;
  }
}

// databases.sentinel: addresses as a list or one text joined by ","; a pool
// without a master name or addresses, or a form that is not a mapping, is
// an error naming the pool.
TEST(ScanSentinels, FormsAndErrors) {
  // The one expected list for all forms that succeed. In the joined text, blanks around an address
  // are cut off and the empty piece between two commas is dropped, so ",,h:1" adds one address and
  // not two.
  const std::vector<std::string> three{"127.0.0.1:26379", "127.0.0.1:26380", "h:1"};
  struct Case {
    std::string yaml;
    std::vector<std::string> addresses;  // of the pool "other" when no error
    // Empty for success, "?" for an error of any wording, otherwise the start of the error text.
    // The master name is checked before the addresses, so "other:" with no content reports the
    // missing master.
    std::string error;
  } cases[] = {
      {"other: {master: m, addresses: [\"127.0.0.1:26379\", \"127.0.0.1:26380\", \"h:1\"]}", three, ""},
      {"other: {master: m, addresses: \"127.0.0.1:26379,127.0.0.1:26380,,h:1\"}", three, ""},
      {"other: {master: m, addresses: \"127.0.0.1:26379, 127.0.0.1:26380 ,h:1\"}", three, ""},
      {"other: {Master: m, ADDRESSES: \"127.0.0.1:26379,127.0.0.1:26380,h:1\"}", three, ""},
      {"other: {addresses: [\"h:1\"]}", {}, "databases.sentinel.other: no master name"},
      {"other: {master: m}", {}, "databases.sentinel.other: no Sentinel addresses"},
      {"other: {master: m, addresses: \"\"}", {}, "databases.sentinel.other: no Sentinel addresses"},
      {"other: {master: m, addresses: {a: b}}", {}, "databases.sentinel.other: addresses is neither"},
      {"other:", {}, "databases.sentinel.other: no master name"},
      {"[a, b]", {}, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    zxbase::redis::SentinelMap got;
    const std::string error = db::ScanSentinels(YAML::Load(c.yaml), got);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      // Ends the test when the pool is missing, so the field checks below do not run on an entry
      // that was never scanned.
      ASSERT_EQ(got.count("other"), 1u);
      EXPECT_EQ(got["other"].master, "m");
      EXPECT_EQ(got["other"].addresses, c.addresses);
    } else if (c.error == "?") {
      EXPECT_NE(error, "");
    } else {
      // rfind with position 0 can only match at the start, so this is a prefix test and the
      // message may go on after it.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
}

// Quotes in the YAML decide the type: 1001 becomes an integer and '1001' stays text. A mapping or
// list becomes one JSON text, in which 2.5 is written as 2.5E0.
TEST(ToValue, NumbersStayNumbers) {
  struct Case {
    std::string yaml;
    zxbase::Value want;
  };
  const std::vector<Case> cases = {
      {"1001", int64_t{1001}},
      {"-5", int64_t{-5}},
      {"1.5", 1.5},
      {"true", true},
      {"'1001'", std::string("1001")},
      {"S-02", std::string("S-02")},
      {"~", zxbase::Value{}},
      {"{a: 1, b: [x]}", std::string("{\"a\":1,\"b\":[\"x\"]}")},
      {"[1, 2.5]", std::string("[1,2.5E0]")},
  };
  for (const Case& c : cases) EXPECT_EQ(db::ToValue(YAML::Load(c.yaml)), c.want) << c.yaml;
}

}  // namespace
