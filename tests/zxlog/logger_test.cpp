/*
 * Checks what a log call turns into, from the joining of its operands to the bytes an output
 * receives. The formatting tests call FormatLine directly with a fixed time and zone, so whole
 * lines can be compared. The Logger tests follow a record that passes the level: hooks see it
 * first and may change it, then it is formatted and handed to the outputs in order. Outputs belong
 * to the logger once SetOutputs has taken them, so the raw pointers kept for inspection are good
 * only while the logger holds them.
 */
#include "zxlog/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <numeric>
#include <thread>

#include "zxlog/testutil.h"

namespace zxlog {
namespace {

using testing::CaptureFd;
using testing::MemoryOutput;
using testing::ScopedEnv;

// 2024-09-10 00:39:07.123 UTC, which is 08:39:07 in the zone CST-8.
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::milliseconds(1725928747123));

class LocalZone : public ::testing::Test {
 protected:
  // Members are initialised before the body runs, so tzset() already reads the new TZ. POSIX zone
  // strings count hours west of UTC, which is why CST-8 lies eight hours ahead of it.
  LocalZone() : tz_("TZ", "CST-8") { tzset(); }
  ~LocalZone() override { tzset(); }
  ScopedEnv tz_;
};

std::string Line(const Record& r) {
  std::string line;
  // An empty result means success. The streamed *err is evaluated only when the check fails, so
  // the empty optional is not dereferenced.
  auto err = FormatLine(r, line);
  EXPECT_FALSE(err) << *err;
  return line;
}

using FormatTest = LocalZone;

TEST_F(FormatTest, LinesAreByteExact) {
  CallSite site{"/src/core/proxy/handler.cpp", 42, "core::proxy::proxyHandler"};
  struct Case {
    const char* name;
    Record record;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain", {Level::kInfo, "hello", kWhen, {}, "", std::nullopt},
       R"({"level":"info","msg":"hello","time":"2024-09-10 08:39:07"})"
       "\n"},
      {"site", {Level::kError, "boom", kWhen, {}, "", site},
       R"({"file":"/src/core/proxy/handler.cpp:42","func":"core::proxy::proxyHandler","level":"error","msg":"boom","time":"2024-09-10 08:39:07"})"
       "\n"},
      {"escapes", {Level::kWarning, "<a href=\"x\">&\n\t\x01\xe2\x80\xa8\xff 中文", kWhen, {}, "", std::nullopt},
       R"({"level":"warning","msg":"\u003ca href=\"x\"\u003e\u0026\n\t\u0001\u2028\ufffd 中文","time":"2024-09-10 08:39:07"})"
       "\n"},
      {"fields sorted and clashing names prefixed",
       {Level::kDebug, "m", kWhen,
        {{"zeta", std::int64_t{-3}}, {"alpha", true}, {"time", "t"}, {"msg", 1.5}, {"level", "l"},
         {"func", "f"}, {"error", "dial tcp: refused"}},
        "", std::nullopt},
       R"({"alpha":true,"error":"dial tcp: refused","fields.level":"l","fields.msg":1.5,"fields.time":"t","func":"f","level":"debug","msg":"m","time":"2024-09-10 08:39:07","zeta":-3})"
       "\n"},
      {"escapes next to runs that need none, in the message and in the site's path",
       {Level::kInfo, "中\xe2\x80\xa9文\xff中\xe4\xb8", kWhen, {}, "",
        CallSite{"/src/a<b/中\xe4\xb8", 7, "f"}},
       R"({"file":"/src/a\u003cb/中\ufffd\ufffd:7","func":"f","level":"info","msg":"中\u2029文\ufffd中\ufffd\ufffd","time":"2024-09-10 08:39:07"})"
       "\n"},
      {"func and file clash only with a site",
       {Level::kTrace, "m", kWhen, {{"file", "x"}}, "", CallSite{"a.cpp", 1, "f"}},
       R"({"fields.file":"x","file":"a.cpp:1","func":"f","level":"trace","msg":"m","time":"2024-09-10 08:39:07"})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.record), c.want) << c.name;
}

// JSON has no form for NaN, so FormatLine must return an error that names the value instead of
// writing an invalid line.
TEST_F(FormatTest, FieldWithoutJsonFormFails) {
  Record r{Level::kInfo, "m", kWhen, {{"ratio", std::nan("")}}, "", std::nullopt};
  std::string line;
  EXPECT_EQ(FormatLine(r, line), "failed to marshal fields to JSON, json: unsupported value: NaN");
}

TEST(Levels, NamesAndParsing) {
  struct Case {
    std::string text;
    std::optional<Level> want;
  };
  // Case is ignored and "warn" is accepted as a short form, but nothing is trimmed: " info" with
  // its leading space yields no level, as does the empty string.
  std::vector<Case> cases = {
      {"panic", Level::kPanic}, {"FATAL", Level::kFatal}, {"Error", Level::kError},
      {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"info", Level::kInfo},
      {"debug", Level::kDebug}, {"trace", Level::kTrace}, {"verbose", std::nullopt},
      {" info", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
}

// The return type and the parameter list contain spaces, commas and template brackets, so SiteOf
// has to find the qualified name between them. current() must be called in this body, or the
// location would name another function.
std::pair<int, int> HereIn(const std::vector<std::pair<int, int>>&, std::source_location* loc) {
  *loc = std::source_location::current();
  return {};
}

TEST(SiteOf, CutsTheQualifiedName) {
  std::source_location loc;
  HereIn({}, &loc);
  CallSite s = SiteOf(loc);
  EXPECT_TRUE(s.file.ends_with("logger_test.cpp")) << s.file;
  EXPECT_EQ(s.line, loc.line());
  // {anonymous} is how GCC spells an unnamed namespace in function_name().
  EXPECT_EQ(s.function, "zxlog::{anonymous}::HereIn") << loc.function_name();
}

// A logger with one in-memory output. `out` is borrowed: calling SetOutputs again on `log` would
// leave it dangling.
struct Fixture {
  Logger log;
  MemoryOutput* out;
  Fixture() {
    auto o = std::make_unique<MemoryOutput>();
    // The pointer has to be taken before the move, which leaves `o` empty.
    out = o.get();
    std::vector<std::unique_ptr<Output>> v;
    v.push_back(std::move(o));
    log.SetOutputs(std::move(v));
  }
  std::string Msg(std::size_t i = 0) {
    auto lines = out->Lines();
    if (i >= lines.size()) return "<none>";
    auto at = lines[i].find("\"msg\":\"");
    auto end = lines[i].find("\",\"", at);
    return lines[i].substr(at + 7, end - at - 7);
  }
};

struct Err {
  std::string text;
};
// Err can be logged because it streams; CodedError has no stream operator and is logged through
// its Text().
std::ostream& operator<<(std::ostream& os, const Err& e) { return os << e.text; }
struct CodedError {
  std::string Text() const { return "缺少参数：appid"; }
};

// Error puts a space between two operands only when neither is a string: "code", 1005, 7, "x"
// gives "code1005 7x". Err counts as a non-string although it prints text, hence "1 2 e".
// ErrorLine separates its operands in each case, and a null pointer prints as <nil>. A format verb
// without an operand leaves a %!s(MISSING) mark rather than failing.
TEST(Entry, OperandsJoinAsTheOperationSays) {
  Fixture f;
  auto coded = std::make_shared<const CodedError>();
  std::shared_ptr<const CodedError> none;
  f.log.Ctx().Error("ErrorHandler ", coded);
  f.log.Ctx().Error("code", 1005, 7, "x", 2.5, true);
  f.log.Ctx().Error(1, 2, Err{"e"});
  f.log.Ctx().ErrorLine("a", "b", 3, none);
  f.log.Ctx().Infof("%s日志文件配置更改 %d%% %v", "zxlog/config.yaml", 42, false);
  f.log.Ctx().Infof("%s and %s", "one");
  EXPECT_EQ(f.Msg(0), "ErrorHandler 缺少参数：appid");
  EXPECT_EQ(f.Msg(1), "code1005 7x2.5 true");
  EXPECT_EQ(f.Msg(2), "1 2 e");
  EXPECT_EQ(f.Msg(3), "a b 3 \\u003cnil\\u003e");
  EXPECT_EQ(f.Msg(4), "zxlog/config.yaml日志文件配置更改 42% false");
  EXPECT_EQ(f.Msg(5), "one and %!s(MISSING)");
}

TEST(Entry, LevelFiltersAndCallerReporting) {
  Fixture f;
  f.log.SetLevel(Level::kWarning);
  f.log.Ctx().Infof("dropped");
  f.log.Ctx().Error("kept");
  EXPECT_EQ(f.out->Lines().size(), 1u);
  EXPECT_EQ(f.out->Lines()[0].find("\"file\""), std::string::npos);  // caller reporting off
  f.log.SetReportCaller(true);
  f.log.Ctx().Error("with site");
  auto line = f.out->Lines()[1];
  EXPECT_NE(line.find("logger_test.cpp:"), std::string::npos) << line;
  // TEST puts its body into TestBody() of a generated class, so that is the function reported as
  // the caller.
  EXPECT_NE(line.find("\"func\":\"zxlog::{anonymous}::Entry_LevelFiltersAndCallerReporting_Test::TestBody\""),
            std::string::npos)
      << line;
  f.log.SetLevel(Level::kPanic);
  f.log.Ctx().Error("silenced");
  // A panic record is written before the exception leaves Log, so it is the third line, after
  // "kept" and "with site".
  EXPECT_THROW(f.log.Ctx().Log(Level::kPanic, "panic record"), std::runtime_error);
  ASSERT_EQ(f.out->Lines().size(), 3u);
  EXPECT_EQ(f.Msg(2), "panic record");
}

// Notes each message with its trace id, then clears the site. The record comes by mutable
// reference, so the change reaches the later steps.
class Recorder final : public Hook {
 public:
  void Fire(Record& r) override {
    seen.push_back(r.message + "|" + r.traceId);
    r.site.reset();
  }
  std::vector<std::string> seen;
};

TEST(Logger, HooksSeeRecordsEvenWithoutOutputs) {
  Logger log;
  log.SetReportCaller(true);
  auto hook = std::make_shared<Recorder>();
  log.AddHook(hook);
  EXPECT_TRUE(log.HasHook(hook.get()));
  // An empty list means no output at all, not a fallback to standard error, which the capture
  // below confirms.
  log.SetOutputs({});  // discard everything
  CaptureFd err(2);
  log.Ctx("0af7651916cd43dd8448eb211c80319c").Error("to the hook");
  EXPECT_EQ(hook->seen, std::vector<std::string>{"to the hook|0af7651916cd43dd8448eb211c80319c"});
  EXPECT_EQ(err.Text(), "");
  // Hooks are looked up by address. The test's own shared_ptr keeps the hook alive after removal,
  // so `seen` can still be read.
  log.RemoveHook(hook.get());
  EXPECT_FALSE(log.HasHook(hook.get()));
  log.Ctx().Error("not seen");
  EXPECT_EQ(hook->seen.size(), 1u);
}

TEST(Logger, HookChangesWhatIsWritten) {
  Fixture f;
  f.log.SetReportCaller(true);
  auto hook = std::make_shared<Recorder>();  // clears the site
  f.log.AddHook(hook);
  f.log.Ctx().Error("x");
  EXPECT_EQ(f.out->Lines()[0].find("\"file\""), std::string::npos);
}

// MemoryOutput stores a line before it reports failure, so the first output holds r1 while the
// second never gets it. r2 fails in formatting and reaches neither, which keeps the counts at 1
// and 0.
TEST(Logger, FailedOutputStopsTheRecordAndIsReported) {
  Logger log;
  auto first = std::make_unique<MemoryOutput>("disk full");
  auto second = std::make_unique<MemoryOutput>();
  auto* firstPtr = first.get();
  auto* secondPtr = second.get();
  std::vector<std::unique_ptr<Output>> v;
  v.push_back(std::move(first));
  v.push_back(std::move(second));
  log.SetOutputs(std::move(v));
  CaptureFd err(2);
  log.Ctx().Error("r1");
  log.Ctx().WithField("bad", std::nan("")).Error("r2");
  // Puts standard error back before the checks. Text() still works afterwards because it reads the
  // temporary file, not the descriptor.
  err.restore();
  EXPECT_EQ(firstPtr->Lines().size(), 1u);
  EXPECT_EQ(secondPtr->Lines().size(), 0u);
  EXPECT_EQ(err.Text(),
            "Failed to write to log, disk full\n"
            "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported value: NaN\n");
}

TEST(Logger, RecordsFromManyThreadsAreWrittenWholeAndOneAtATime) {
  // Fails when two writes overlap; keeps each thread's record numbers.
  class Exclusive final : public Output {
   public:
    std::optional<std::string> Write(std::string_view line) override {
      // exchange() returns the previous value, so true means another thread is still inside Write.
      // `seen` has no lock of its own and depends on the logger to serialise writes.
      if (inside_.exchange(true)) overlapped = true;
      auto at = line.find("\"msg\":\"t");
      // For "t3 17", `at + 8` is the thread digit and `at + 10` the start of the number; stoi
      // stops at the closing quote. This works for single-digit thread numbers only.
      int thread = line[at + 8] - '0';
      seen[thread].push_back(std::stoi(std::string(line.substr(at + 10))));
      inside_ = false;
      return std::nullopt;
    }
    bool overlapped = false;
    std::vector<int> seen[4];

   private:
    std::atomic<bool> inside_{false};
  };
  Logger log;
  auto out = std::make_unique<Exclusive>();
  auto* o = out.get();
  std::vector<std::unique_ptr<Output>> v;
  v.push_back(std::move(out));
  log.SetOutputs(std::move(v));
  constexpr int kRecords = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kRecords; ++i) log.Ctx().Error("t", t, " ", i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(o->overlapped);
  std::vector<int> inOrder(kRecords);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  // Equality with 0 to 1999 rules out lost, repeated or reordered records within a thread. How the
  // threads interleave is left open.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(o->seen[t], inOrder) << "thread " << t;
}

TEST(Logger, FatalLineWritesThenExitsWithStatusOne) {
  testing::TempDir dir;
  std::string path = dir / "fatal.log";
  // FatalLine ends the process, so it runs in a child, and a file carries the line back.
  // RunInChild exits with 0 if the body returns, so status 1 shows that FatalLine did the exiting.
  int status = testing::RunInChild([&] {
    Logger log;
    std::vector<std::unique_ptr<Output>> v;
    struct FileOut final : Output {
      std::string path;
      std::optional<std::string> Write(std::string_view line) override {
        testing::WriteFile(path, std::string(line));
        return std::nullopt;
      }
    };
    auto o = std::make_unique<FileOut>();
    o->path = path;
    v.push_back(std::move(o));
    log.SetOutputs(std::move(v));
    log.Ctx().FatalLine("加载路由失败", 3);
  });
  EXPECT_EQ(status, 1);
  auto text = testing::ReadFile(path);
  EXPECT_NE(text.find(R"("level":"fatal","msg":"加载路由失败 3")"), std::string::npos) << text;
}

}  // namespace
}  // namespace zxlog
