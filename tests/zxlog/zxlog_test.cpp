/*
 * Exercises the logger end to end: configuration text and environment variables go in, and records
 * are checked in log files, captured standard output, memory or a UDP socket. Except for the
 * integer parsing table, the tests share a fixture that isolates the working directory and
 * environment, because the logger finds its configuration by relative path. Most tests write the
 * configuration first and construct ZxLog afterwards, since construction loads the settings. The
 * reload tests then change the file under a live logger and poll for the effect. Where nothing
 * should happen, they sleep for a fixed time and check that the state is unchanged.
 */
#include "zxlog/zxlog.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "zxlog/graylog/graylog.h"
#include "zxlog/jsontext.h"
#include "zxlog/plainlog.h"
#include "zxlog/settings.h"
#include "zxlog/testutil.h"

namespace zxlog {
namespace {

namespace fs = std::filesystem;
using testing::CaptureFd;
using testing::ReadFile;
using testing::ReplaceFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::UdpSink;
using testing::WaitFor;

// SetUp unsets each name listed here. A variable the logger reads but this list lacks would leak
// in from the shell running the tests and could change their results.
constexpr const char* kVariables[] = {
    "ZXLOG_ALIAS",          "ZXLOG_LEVEL",         "ZXLOG_STDOUT",
    "ZXLOG_FILE_SAVE",      "ZXLOG_FILE_PATH",     "ZXLOG_FILE_MAXSIZE",
    "ZXLOG_FILE_MAXBACKUPS", "ZXLOG_FILE_MAXAGE",  "ZXLOG_FILE_COMPRESS",
    "ZXLOG_GRAYLOG_SEND",   "ZXLOG_GRAYLOG_ADDRESS", "ZXLOG_GRAYLOG_CALLER",
    "ZXLOG_GRAYLOG_TIMEOUT",
};

// Each test runs in a fresh working directory with none of the variables set.
class ZxLogTest : public ::testing::Test {
 protected:
  // The old directory is saved before the switch so TearDown can go back to it. The zxlog
  // directory has to exist before Config writes into it, and a logger built without it does not
  // watch for changes.
  void SetUp() override {
    for (const char* v : kVariables) clean_.push_back(std::make_unique<ScopedEnv>(v, nullptr));
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directory("zxlog");
  }
  // Runs before the members are destroyed, so the process has already left the temporary directory
  // when dir_ goes away.
  void TearDown() override { fs::current_path(old_); }
  // Writes relative to the current directory, so it works only after SetUp has switched there.
  // Calling it again replaces the text, which is how the table tests move from case to case.
  void Config(const std::string& yaml) { testing::WriteFile("zxlog/config.yaml", yaml); }

  TempDir dir_;
  fs::path old_;
  std::vector<std::unique_ptr<ScopedEnv>> clean_;
};

TEST(ParseIntLiteral, FollowsTheIntegerLiteralRules) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // Zero is both a value and the answer for text that is no integer, so callers cannot tell "0"
  // from "abc". A fraction is accepted only when it has digits and they are all zeros: "100.000"
  // gives 100, but "100." and "100.5" give 0. A leading 0 means octal, so "017" is 15 and "08" is
  // invalid. One past the largest 64-bit value gives 0 instead of wrapping or clamping.
  std::vector<Case> cases = {
      {"100", 100},       {"-7", -7},          {"+7", 7},         {"0x1F", 31},
      {"0X1f", 31},       {"0o17", 15},        {"017", 15},       {"0b101", 5},
      {"1_000", 1000},    {"0x_1F", 31},       {"0_17", 15},      {"100.0", 100},
      {"100.000", 100},   {"0", 0},            {"100.", 0},       {"100.5", 0},
      {"1__0", 0},        {"_1", 0},           {"1_", 0},         {"08", 0},
      {"0x", 0},          {"abc", 0},          {" 5", 0},         {"", 0},
      {"1e3", 0},         {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntLiteral(c.text), c.want) << c.text;
}

TEST_F(ZxLogTest, SettingsPrecedenceAndParsing) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::pair<const char*, const char*>> env;
    std::string key;
    std::string want;  // text settings
  };
  // The order shown is file, then variable, then the file's env section, then the caller's
  // default. A blank value counts as absent at each step: the level of two spaces falls through to
  // the variable, whose " debug " is trimmed to "debug".
  std::vector<Case> text = {
      {"file wins over variable", "level: error\n", {{"ZXLOG_LEVEL", "debug"}}, "level", "error"},
      {"variable when file key empty", "level: '  '\n", {{"ZXLOG_LEVEL", " debug "}}, "level", "debug"},
      {"empty variable counts as unset", "env:\n  file:\n    path: from/env/section.log\n",
       {{"ZXLOG_FILE_PATH", ""}}, "file.path", "from/env/section.log"},
      {"variable over env section", "env:\n  file:\n    path: section.log\n",
       {{"ZXLOG_FILE_PATH", "var.log"}}, "file.path", "var.log"},
      {"default", "", {}, "file.path", "zxlog/logfile.log"},
      {"keys ignore case", "File:\n  PATH: Upper.log\n", {}, "file.path", "Upper.log"},
      {"trimmed", "alias: '  gw  '\n", {}, "alias", "gw"},
      {"yaml boolean", "stdout: true\n", {}, "stdout", "true"},
      {"TRUE stays a text", "stdout: TRUE\n", {}, "stdout", "TRUE"},
      {"mapping has no text", "level:\n  a: b\n", {}, "level", "info"},
  };
  for (const auto& c : text) {
    Config(c.yaml);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Set before z is constructed and held until the end of the iteration, so one case's variables
    // do not reach the next.
    for (auto [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    ZxLog z;
    // The default comes from the caller, not from the configuration. The "mapping has no text"
    // case gets its "info" from here.
    std::string def = c.key == "level" ? "info" : c.key == "file.path" ? "zxlog/logfile.log" : "";
    EXPECT_EQ(z.GetConfigString(c.key, def), c.want) << c.name;
  }

  struct IntCase {
    const char* name;
    std::string yaml;
    const char* variable;
    long long want;
  };
  // Zero counts as unset, so maxSize: 0 moves on to the variable (7) or else to the default of
  // 100. Quoting matters: a bare 2.9 is a yaml number and truncates toward zero to 2, while '2.9'
  // is text under the integer literal rules, yields 0 and so ends at 100.
  std::vector<IntCase> ints = {
      {"file integer", "file:\n  maxSize: 5\n", nullptr, 5},
      {"0 means default", "file:\n  maxSize: 0\n", nullptr, 100},
      {"0 in file, variable set", "file:\n  maxSize: 0\n", "7", 7},
      {"yaml hex", "file:\n  maxSize: 0x10\n", nullptr, 16},
      {"quoted octal", "file:\n  maxSize: '010'\n", nullptr, 8},
      {"yaml float truncated", "file:\n  maxSize: 2.9\n", nullptr, 2},
      {"negative float truncated", "file:\n  maxSize: -2.9\n", nullptr, -2},
      {"quoted float is no integer", "file:\n  maxSize: '2.9'\n", nullptr, 100},
      {"variable underscores", "", "1_000", 1000},
      {"variable trailing zeros", "", "12.00", 12},
      {"variable not a number", "", "lots", 100},
      {"env section", "env:\n  file:\n    maxSize: 3\n", nullptr, 3},
  };
  for (const auto& c : ints) {
    Config(c.yaml);
    ScopedEnv env("ZXLOG_FILE_MAXSIZE", c.variable);
    ZxLog z;
    EXPECT_EQ(z.GetConfigInt("file.maxSize", 100), c.want) << c.name;
  }
}

TEST_F(ZxLogTest, NoFileNoVariablesWritesTheDefaultLogFileOnly) {
  fs::remove_all("zxlog");  // no file, and no directory to watch
  // Capture starts before the logger exists and is restored after the inner scope has destroyed
  // it, so output from construction and destruction is covered too.
  CaptureFd out(1);
  {
    ZxLog z;
    EXPECT_EQ(z.Log().GetLevel(), Level::kInfo);
    z.Log().Ctx().Infof("hello %d", 1);
    z.Log().Ctx().WithField("k", std::int64_t{1}).Log(Level::kDebug, "not at info");
  }
  out.restore();
  EXPECT_EQ(out.Text(), "");
  auto text = ReadFile("zxlog/logfile.log");
  EXPECT_NE(text.find(R"("level":"info","msg":"hello 1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("file":")"), std::string::npos) << "calling sites are on";
  EXPECT_EQ(text.find("not at info"), std::string::npos);
}

TEST_F(ZxLogTest, OutputsFollowTheSwitches) {
  struct Case {
    std::string yaml;
    bool toStdout, toFile;
  };
  // Only a yaml true turns on standard output here. The texts "TRUE" and 'no' and the number 1
  // leave their output off, while a file section without save keeps the file on.
  std::vector<Case> cases = {
      {"stdout: true\nfile:\n  save: false\n", true, false},
      {"stdout: true\nfile:\n  path: out.log\n", true, true},
      {"stdout: 'false'\nfile:\n  save: 'no'\n", false, false},
      {"stdout: \"TRUE\"\nfile:\n  save: 1\n", false, false},
  };
  for (const auto& c : cases) {
    // Without this, the out.log from the second case would still exist in the third, and its old
    // record would look like new output.
    fs::remove("out.log");
    fs::remove("zxlog/logfile.log");
    Config(c.yaml);
    CaptureFd out(1);
    {
      ZxLog z;
      z.Log().Ctx().ErrorLine("record", 1);
    }
    out.restore();
    std::string file = ReadFile(fs::exists("out.log") ? "out.log" : "zxlog/logfile.log");
    EXPECT_EQ(out.Text().find("record 1") != std::string::npos, c.toStdout) << c.yaml;
    EXPECT_EQ(file.find("record 1") != std::string::npos, c.toFile) << c.yaml;
    if (c.toStdout && c.toFile) {
      // Equality of the whole text, time included, shows that both outputs receive the same
      // record.
      EXPECT_EQ(out.Text(), file);
    }
  }
}

TEST_F(ZxLogTest, LevelSetting) {
  struct Case {
    std::string yaml;
    Level want;
  };
  // Names are trimmed and matched without regard to case. An unknown name such as verbose gives
  // the panic level, not the info default that an absent setting gets.
  std::vector<Case> cases = {
      {"level: '  DEBUG '\n", Level::kDebug},
      {"level: verbose\n", Level::kPanic},
      {"level: warn\n", Level::kWarning},
      {"", Level::kInfo},
  };
  for (const auto& c : cases) {
    Config(c.yaml);
    ZxLog z;
    EXPECT_EQ(z.Log().GetLevel(), c.want) << c.yaml;
  }
}

TEST_F(ZxLogTest, PlainLinesBecomeInfoRecords) {
  Config("stdout: true\nfile:\n  save: false\n");
  ZxLog z;
  z.Log().SetOutputs({});
  auto memory = std::make_unique<testing::MemoryOutput>();
  // The logger takes ownership of the output below. This raw pointer stays usable only while that
  // output remains installed in z.
  auto* lines = memory.get();
  std::vector<std::unique_ptr<Output>> outs;
  outs.push_back(std::move(memory));
  z.Log().SetOutputs(std::move(outs));
  RedirectPlainLines(&z.Log());

  std::string big(kPlainChunk * 2 + 1, 'x');
  struct Case {
    std::string line;
    std::vector<std::string> want;  // messages
  };
  // One trailing line ending is dropped, inner ones split the text into separate records, and an
  // empty line still makes one record. Exactly kPlainChunk characters stay whole; one more gives a
  // full chunk followed by "b".
  std::vector<Case> cases = {
      {"redis pool other: 10", {"redis pool other: 10"}},
      {"ends with crlf\r\n", {"ends with crlf"}},
      {"two\nlines\n", {"two", "lines"}},
      {"", {""}},
      {std::string(kPlainChunk, 'a'), {std::string(kPlainChunk, 'a')}},
      {std::string(kPlainChunk + 1, 'b') + "\n", {std::string(kPlainChunk, 'b'), "b"}},
  };
  // The memory output keeps the lines of earlier cases. After the first two cases seen is 2, so
  // the "two\nlines\n" case expects four lines in total and checks indexes 2 and 3.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    PlainLine(c.line);
    auto got = lines->Lines();
    ASSERT_EQ(got.size(), seen + c.want.size()) << c.line.substr(0, 40);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const std::string& l = got[seen + i];
      std::string msg;
      AppendJsonString(msg, c.want[i]);
      // Matching level, message and time as one prefix also proves that no other field sits
      // between them.
      EXPECT_TRUE(l.starts_with(R"({"level":"info","msg":)" + msg + R"(,"time":")")) << l.substr(0, 80);
      EXPECT_EQ(l.find("\"file\""), std::string::npos);
    }
    seen = got.size();
  }
  // Plain lines carry the info level, so raising the threshold to warning filters them out.
  z.Log().SetLevel(Level::kWarning);
  PlainLine("dropped at warning");
  EXPECT_EQ(lines->Lines().size(), seen);
  // The redirection holds a pointer to z's logger and outlives this test unless cleared, so it is
  // reset before z is destroyed.
  RedirectPlainLines(nullptr);
}

TEST_F(ZxLogTest, InitRedirectsPlainLinesAndPlainFatalExits) {
  Config("file:\n  path: zxlog/process.log\n");
  // Init changes process-wide state and PlainFatal ends the process, so both run in a child. Its
  // exit status and log file are what the parent can check.
  int status = testing::RunInChild([] {
    PlainLine("before init");  // standard output
    Init();
    PlainLine("after init");
    Ctx("4bf92f3577b34da6a3ce929d0e0e4736").Error("ErrorHandler ", "x");
    PlainFatal("fatal plain line");
  });
  EXPECT_EQ(status, 1);
  auto text = ReadFile("zxlog/process.log");
  EXPECT_EQ(text.find("before init"), std::string::npos);
  EXPECT_NE(text.find(R"("level":"info","msg":"after init")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("level":"error","msg":"ErrorHandler x")"), std::string::npos) << text;
  // The fatal line is recorded at info level like other plain lines; only the exit sets it apart.
  EXPECT_NE(text.find(R"("level":"info","msg":"fatal plain line")"), std::string::npos) << text;
}

// Reads the log file until `needle` shows up.
bool LogShows(const std::string& path, const std::string& needle) {
  return WaitFor([&] { return ReadFile(path).find(needle) != std::string::npos; });
}

TEST_F(ZxLogTest, ReloadsWhenTheFileChanges) {
  Config("level: info\nfile:\n  path: zxlog/out.log\n");
  ZxLog z;
  z.Log().Ctx().Log(Level::kDebug, "debug before");
  ReplaceFile("zxlog/config.yaml", "level: debug\nfile:\n  path: zxlog/out.log\n");
  // In the raw string, \n is a backslash and an n: the message ends in a newline, which JSON
  // escapes.
  ASSERT_TRUE(LogShows("zxlog/out.log", R"(zxlog/config.yaml日志文件配置更改\n")"));
  // The change record is written before the new settings apply, so seeing it does not yet mean the
  // level has changed.
  ASSERT_TRUE(WaitFor([&] { return z.Log().GetLevel() == Level::kDebug; }));
  z.Log().Ctx().Log(Level::kDebug, "debug after");
  auto text = ReadFile("zxlog/out.log");
  EXPECT_EQ(text.find("debug before"), std::string::npos);
  EXPECT_NE(text.find("debug after"), std::string::npos);
  // The change record went through the old configuration: info level, this file.
  EXPECT_NE(text.find(R"("level":"info","msg":"zxlog/config.yaml日志文件配置更改\n")"), std::string::npos);

  // Written in place: the next records go to the new file.
  testing::WriteFile("zxlog/config.yaml", "level: debug\nfile:\n  path: zxlog/second.log\n");
  // The probe is logged on each attempt, because one written before the reload finishes would land
  // in the old file.
  ASSERT_TRUE(WaitFor([&] {
    z.Log().Ctx().Error("probe");
    return ReadFile("zxlog/second.log").find("probe") != std::string::npos;
  }));
}

// A mounted configuration swaps a directory link (config.yaml -> ..data/config.yaml,
// ..data -> one version's directory): the swap is a change. Writing other files
// of the directory, such as a log file kept there, is not.
TEST_F(ZxLogTest, ReloadsWhenALinkOnThePathMovesNotOnOtherWrites) {
  fs::create_directories("zxlog/v1");
  fs::create_directories("zxlog/v2");
  testing::WriteFile("zxlog/v1/config.yaml", "level: info\nfile:\n  path: zxlog/out.log\n");
  testing::WriteFile("zxlog/v2/config.yaml", "level: debug\nfile:\n  path: zxlog/out.log\n");
  // Link targets resolve from the link's own directory, so this is "v1" and not "zxlog/v1".
  fs::create_directory_symlink("v1", "zxlog/..data");
  fs::remove("zxlog/config.yaml");
  fs::create_symlink("..data/config.yaml", "zxlog/config.yaml");
  ZxLog z;
  for (int i = 0; i < 50; ++i) z.Log().Ctx().Error("written next to the configuration");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadFile("zxlog/out.log").find("日志文件配置更改"), std::string::npos);
  // The new link is made under another name and renamed over the old one, so the configuration
  // path never stops resolving during the swap.
  fs::create_directory_symlink("v2", "zxlog/..data_tmp");
  fs::rename("zxlog/..data_tmp", "zxlog/..data");
  ASSERT_TRUE(WaitFor([&] { return z.Log().GetLevel() == Level::kDebug; }));
  EXPECT_NE(ReadFile("zxlog/out.log").find("日志文件配置更改"), std::string::npos);
}

TEST_F(ZxLogTest, MalformedChangeKeepsThePreviousContents) {
  Config("level: debug\nfile:\n  path: zxlog/out.log\n");
  ZxLog z;
  // Capture must begin before the replacement, since the parse error goes to standard output from
  // the reload.
  CaptureFd out(1);
  ReplaceFile("zxlog/config.yaml", "level: [unclosed\n");
  ASSERT_TRUE(LogShows("zxlog/out.log", "日志文件配置更改"));
  ASSERT_TRUE(WaitFor([&] { return out.Text().find("error reading config file: ") != std::string::npos; }));
  out.restore();
  EXPECT_EQ(z.Log().GetLevel(), Level::kDebug);
  EXPECT_EQ(z.GetConfigString("file.path"), "zxlog/out.log");
}

TEST_F(ZxLogTest, RemovingTheFileEndsWatching) {
  Config("file:\n  path: zxlog/out.log\n");
  ZxLog z;
  fs::remove("zxlog/config.yaml");
  // Gives the removal time to be noticed on its own, before the file is created again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Config("level: debug\nfile:\n  path: zxlog/out.log\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(z.Log().GetLevel(), Level::kInfo);
  // The test logs nothing itself, so text here could only come from a change record.
  EXPECT_EQ(ReadFile("zxlog/out.log"), "");
}

TEST_F(ZxLogTest, MissingDirectoryAtStartMeansNoWatching) {
  fs::remove_all("zxlog");
  ZxLog z;  // its log file creates the directory on the first record
  z.Log().Ctx().Error("creates zxlog/");
  ASSERT_TRUE(fs::exists("zxlog/logfile.log"));
  Config("level: debug\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(z.Log().GetLevel(), Level::kInfo);
}

TEST_F(ZxLogTest, GraylogSendingFollowsTheSwitchAndFlushesWhenTurnedOff) {
  UdpSink sink;
  Config("stdout: false\nfile:\n  save: false\n");
  ScopedEnv send("ZXLOG_GRAYLOG_SEND", "true");
  ScopedEnv addr("ZXLOG_GRAYLOG_ADDRESS", sink.addr.c_str());
  CaptureFd out(1);
  ZxLog z;
  ASSERT_TRUE(z.Log().HasHook(&z.Graylog()));
  for (int i = 0; i < 200; ++i) z.Log().Ctx().Error("to graylog ", i);
  // A second guard on the same variable, destroyed before the first, so the values unwind in
  // reverse order.
  ScopedEnv off("ZXLOG_GRAYLOG_SEND", "false");
  // Changing a variable does not touch the watched file, so the reload has to be requested.
  z.ReloadConfig();
  EXPECT_FALSE(z.Log().HasHook(&z.Graylog()));
  EXPECT_EQ(sink.Drain(), 200) << "every queued message is sent before the reload returns";
  z.Log().Ctx().Error("not sent");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The earlier Drain consumed the 200 messages, so this counts only what arrived since.
  EXPECT_EQ(sink.Drain(), 0);
  out.restore();
  EXPECT_EQ(out.Text(), "") << "no output is on";
}

}  // namespace
}  // namespace zxlog
