/*
 * Checks the path of a setting from disk to a typed value: searching directories for the file,
 * parsing it on the first read, looking up dotted keys, and turning nodes into text, JSON, records
 * or maps. The locating tests share a fixture that moves the whole process into a temporary
 * working directory and back, so they cannot run beside other tests in the same process. The
 * remaining tests feed text or YAML nodes straight in, or use a temporary directory of their own.
 * Most are tables of cases checked in a loop.
 */
#include "platform/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

namespace fs = std::filesystem;
using platform::config::Config;

namespace {

// A fresh temporary directory, removed with the fixture.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer; the path is copied from there before `tmpl` goes.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The unnamed stream is closed at the end of this statement, so the text is on disk before a
  // Config reads the file. An existing file is replaced.
  std::ofstream(path) << text;
}

// Runs a test inside an empty working directory W, with a second directory E
// standing for the executable's directory.
class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the move below, since TearDown has no other record of where the process was.
    saved_ = fs::current_path();
    fs::create_directories(root_.path() / "W");
    fs::create_directories(root_.path() / "E");
    fs::current_path(root_.path() / "W");
  }
  // Runs before the fixture's members are destroyed, so the process has left W by the time `root_`
  // deletes the tree.
  void TearDown() override { fs::current_path(saved_); }
  fs::path W() const { return root_.path() / "W"; }
  fs::path E() const { return root_.path() / "E"; }

  TempDir root_;
  fs::path saved_;
};

TEST_F(LocateTest, FirstRegularFileInSearchOrderWins) {
  struct Case {
    std::vector<std::string> files;  // relative to the temp root
    std::string dirsInsteadOfFiles;  // a directory made where a file could be
    std::string want;                // relative to the temp root
  };
  // Each case pins one step of the order: a directory itself, then its config, then its
  // manifest/config, and all three under W before any under E. So W/manifest/config beats E/etc in
  // the second case. The last case puts a directory at W/etc/config.yaml, which must be passed
  // over because only a regular file counts.
  const std::vector<Case> cases = {
      {{"E/config/etc/config.yaml"}, "", "E/config/etc/config.yaml"},
      {{"E/etc/config.yaml", "W/manifest/config/etc/config.yaml"},
       "",
       "W/manifest/config/etc/config.yaml"},
      {{"W/config/etc/config.yaml", "W/manifest/config/etc/config.yaml"},
       "",
       "W/config/etc/config.yaml"},
      {{"W/etc/config.yaml", "W/config/etc/config.yaml", "E/etc/config.yaml"},
       "",
       "W/etc/config.yaml"},
      {{"E/manifest/config/etc/config.yaml", "E/config/etc/config.yaml"},
       "",
       "E/config/etc/config.yaml"},
      {{"E/manifest/config/etc/config.yaml"},
       "W/etc/config.yaml",
       "E/manifest/config/etc/config.yaml"},
  };
  for (const Case& c : cases) {
    fs::remove_all(W());
    fs::remove_all(E());
    fs::create_directories(W());
    fs::create_directories(E());
    // Removing W left the process in a deleted directory; the new W is a different one despite its
    // name, so it has to be entered again.
    fs::current_path(W());
    for (const auto& f : c.files) writeFile(root_.path() / f, "k: v\n");
    if (!c.dirsInsteadOfFiles.empty()) fs::create_directories(root_.path() / c.dirsInsteadOfFiles);
    std::string error;
    std::vector<fs::path> dirs = {W(), E()};
    auto found = platform::config::Locate("./etc/config.yaml", dirs, error);
    ASSERT_TRUE(found) << c.want << ": " << error;
    // Compares the files themselves, not the spelling, so a "./" left inside the found path does
    // no harm.
    EXPECT_TRUE(fs::equivalent(*found, root_.path() / c.want)) << *found << " want " << c.want;
  }
}

TEST_F(LocateTest, NotFoundNamesFileAndDirectories) {
  std::string error;
  std::vector<fs::path> dirs = {W(), E()};
  EXPECT_FALSE(platform::config::Locate("./etc/config.yaml", dirs, error));
  EXPECT_NE(error.find("\"./etc/config.yaml\""), std::string::npos) << error;
  for (const fs::path& d : {W(), W() / "config", W() / "manifest/config", E(), E() / "config",
                            E() / "manifest/config"}) {
    EXPECT_NE(error.find(d.string()), std::string::npos) << d << " missing in " << error;
  }
}

TEST_F(LocateTest, ProcessSearchesWorkingAndExecutableDirectory) {
  // SetUp has already moved the process into W, so that is the working directory expected first.
  auto dirs = platform::config::SearchDirectories();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_TRUE(fs::equivalent(dirs[0], W()));
  EXPECT_TRUE(fs::equivalent(dirs[1], fs::read_symlink("/proc/self/exe").parent_path()));

  Config cfg;
  cfg.SetFileName("./etc/config.yaml");
  auto missing = cfg.Get("databases.redis");
  // A file that cannot be located gives an error text as well as no node; a key missing from a
  // readable document gives no node and an empty error.
  EXPECT_FALSE(missing.node);
  EXPECT_NE(missing.error.find("not found"), std::string::npos) << missing.error;

  writeFile(W() / "manifest/config/etc/config.yaml", "databases:\n  redis: other=127.0.0.1:1\n");
  // Naming the file again discards what was held from the failed read, so the Get below searches
  // with the new file in place.
  cfg.SetFileName("./etc/config.yaml");
  auto found = cfg.Get("databases.redis");
  ASSERT_TRUE(found.error.empty()) << found.error;
  ASSERT_TRUE(found.node);
  EXPECT_EQ(found.node->Scalar(), "other=127.0.0.1:1");
}

TEST(ConfigTest, DottedKeyPaths) {
  Config cfg;
  cfg.SetText(
      "databases:\n"
      "  redis: \"other=127.0.0.1:6379\"\n"
      "  mysql:\n"
      "    address: 127.0.0.1:3306\n"
      "list: [1, 2]\n"
      "empty:\n");
  struct Case {
    std::string path;
    bool found;
    std::string text;
  };
  // Keys are case-sensitive and only maps are descended: "list.0" does not index the sequence, and
  // "databases.redis.more" ends at a scalar. A key with a null value is found and reads as empty
  // text, unlike an absent key. A map or sequence reads as compact JSON.
  const std::vector<Case> cases = {
      {"databases.redis", true, "other=127.0.0.1:6379"},
      {"databases.mysql.address", true, "127.0.0.1:3306"},
      {"databases.mysql", true, "{\"address\":\"127.0.0.1:3306\"}"},
      {"empty", true, ""},
      {"list", true, "[1,2]"},
      {"databases.Redis", false, ""},
      {"databases.redis.more", false, ""},
      {"list.0", false, ""},
      {"databases.nothing", false, ""},
      {"nothing.at.all", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto got = cfg.Get(c.path);
    ASSERT_TRUE(got.error.empty()) << got.error;
    ASSERT_EQ(got.node.has_value(), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(platform::config::ToText(*got.node), c.text) << c.path;
    }
  }
  // A look-up never adds to the document.
  EXPECT_EQ(platform::config::ToText(*cfg.Root().node),
            "{\"databases\":{\"redis\":\"other=127.0.0.1:6379\",\"mysql\":{\"address\":"
            "\"127.0.0.1:3306\"}},\"list\":[1,2],\"empty\":null}");
}

TEST(ConfigTest, FileErrorsAreReported) {
  TempDir dir;
  // The bracket is never closed, which makes this a syntax error rather than an odd value.
  writeFile(dir.path() / "bad.yaml", "a: [1, 2\nb: c\n");
  writeFile(dir.path() / "empty.yaml", "");
  struct Case {
    fs::path path;
    std::string errorPart;  // empty: no error
  };
  // A directory fails like an absent file, at reading and not at parsing. An empty file is a valid
  // document without keys, so the look-up finds nothing and reports no error.
  const std::vector<Case> cases = {
      {dir.path() / "bad.yaml",
       "cannot parse configuration file " + (dir.path() / "bad.yaml").string()},
      {dir.path() / "absent.yaml", "cannot read configuration file"},
      {dir.path(), "cannot read configuration file"},
      {dir.path() / "empty.yaml", ""},
  };
  for (const Case& c : cases) {
    // A new Config for each case, so that no document or error carries over.
    Config cfg;
    cfg.SetPath(c.path);
    auto got = cfg.Get("databases.redis");
    EXPECT_FALSE(got.node) << c.path;
    if (c.errorPart.empty()) {
      EXPECT_EQ(got.error, "") << c.path;
    } else {
      EXPECT_NE(got.error.find(c.errorPart), std::string::npos) << c.path << ": " << got.error;
    }
  }
}

TEST(ConfigTest, FileIsParsedOnceOnFirstRead) {
  TempDir dir;
  fs::path file = dir.path() / "c.yaml";
  Config cfg;
  cfg.SetPath(file);  // nothing read yet: the file may appear later
  writeFile(file, "key: one\n");
  EXPECT_EQ(cfg.Get("key").node->Scalar(), "one");
  // The parsed document is kept, so this change stays unseen until SetPath is called; even the
  // same path then causes a new read.
  writeFile(file, "key: two\n");
  EXPECT_EQ(cfg.Get("key").node->Scalar(), "one");
  cfg.SetPath(file);
  EXPECT_EQ(cfg.Get("key").node->Scalar(), "two");
}

TEST(ConfigTest, ScalarsAreTypedAsYamlReadsThem) {
  struct Case {
    std::string yaml;
    std::string json;
  };
  // Only plain scalars are typed; quotes or !!str keep them text, and "yes" is no boolean. A
  // number must use up the whole scalar, so 12abc and 1.2.3 stay text. Twenty nines exceed the
  // 64-bit integer range and become the double 1E20. Boost.JSON writes doubles with an exponent,
  // hence 1.5E0.
  const std::vector<Case> cases = {
      {"1", "1"},
      {"-42", "-42"},
      {"+7", "7"},
      {"0x1F", "31"},
      {"0o17", "15"},
      {"1.5", "1.5E0"},
      {"-.5", "-5E-1"},
      {"1e3", "1E3"},
      {"'1'", "\"1\""},
      {"\"2\"", "\"2\""},
      {"!!str 3", "\"3\""},
      {"true", "true"},
      {"False", "false"},
      {"yes", "\"yes\""},
      {"~", "null"},
      {"null", "null"},
      {"abc", "\"abc\""},
      {"1.2.3", "\"1.2.3\""},
      {"99999999999999999999", "1E20"},
      {"12abc", "\"12abc\""},
      {"{a: 1, b: [x, 2.5], c: {d: true}}", "{\"a\":1,\"b\":[\"x\",2.5E0],\"c\":{\"d\":true}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boost::json::serialize(platform::config::ToJson(YAML::Load(c.yaml))), c.json)
        << c.yaml;
  }
  // ToText returns a scalar as written, quoted or not, where ToJson would turn the plain 0x1F into
  // 31.
  EXPECT_EQ(platform::config::ToText(YAML::Load("'0x1F'")), "0x1F");
  EXPECT_EQ(platform::config::ToText(YAML::Load("0x1F")), "0x1F");
}

TEST(ConfigTest, KeyNamesMemberIgnoresCaseAndSeparators) {
  struct Case {
    std::string key, member;
    bool match;
  };
  // Separators are dropped from both sides, as "名_字" shows, and the rest must match in full:
  // "user" is only a prefix of UserName, and "pass word2" has a 2 too many.
  const std::vector<Case> cases = {
      {"address", "Address", true},   {"user_name", "UserName", true},
      {"userName", "UserName", true}, {"USERNAME", "UserName", true},
      {"db-name", "DBName", true},    {"max.open conns", "MaxOpenConns", true},
      {"user", "UserName", false},    {"名字", "名字", true},
      {"名字", "名_字", true},        {"pass word2", "PassWord", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::config::KeyNamesMember(c.key, c.member), c.match)
        << c.key << " / " << c.member;
  }
}

TEST(ConfigTest, ScanRecordAndMap) {
  std::string user, db;
  int calls = 0;
  // Each setter is called with the node whose key names its member. The counter shows that
  // "other", which names neither member, calls no setter and is no error.
  const platform::config::Field fields[] = {
      {"UserName", [&](const YAML::Node& n) { user = n.Scalar(), ++calls; }},
      {"DBName", [&](const YAML::Node& n) { db = n.Scalar(), ++calls; }},
  };
  EXPECT_EQ(
      platform::config::ScanRecord(YAML::Load("{user_name: u, db_name: d, other: x}"), fields), "");
  EXPECT_EQ(user, "u");
  EXPECT_EQ(db, "d");
  EXPECT_EQ(calls, 2);

  struct Case {
    std::string yaml;
    bool fails;
  };
  // An empty document, a null and an empty text count as nothing to set, like an empty map. Other
  // text and sequences are refused.
  const std::vector<Case> cases = {
      {"", false}, {"~", false}, {"''", false}, {"abc", true}, {"[1, 2]", true}, {"{}", false},
  };
  for (const Case& c : cases) {
    YAML::Node node = YAML::Load(c.yaml);
    std::string recordError = platform::config::ScanRecord(node, fields);
    // Declared inside the loop, so the emptiness check below concerns this case alone.
    std::map<std::string, YAML::Node> map;
    std::string mapError = platform::config::ScanMap(node, map);
    EXPECT_EQ(!recordError.empty(), c.fails) << c.yaml;
    EXPECT_EQ(!mapError.empty(), c.fails) << c.yaml;
    EXPECT_TRUE(map.empty());
  }
  EXPECT_EQ(platform::config::ScanRecord(YAML::Load("abc"), fields),
            "cannot convert text \"abc\" into a record");
  // Still the two calls from the first scan: neither the empty nor the refused nodes reached a
  // setter.
  EXPECT_EQ(calls, 2);

  std::map<std::string, YAML::Node> map;
  EXPECT_EQ(platform::config::ScanMap(YAML::Load("{a: 1, B: text}"), map), "");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["a"].Scalar(), "1");
  // Map keys keep their case; they are data here, not names to be matched with members.
  EXPECT_EQ(map["B"].Scalar(), "text");
}

}  // namespace
