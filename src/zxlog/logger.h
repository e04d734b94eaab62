#pragma once
// The structured logger: records with a level, a message, their local creation
// time, fields, an optional request context (the trace id) and an optional
// calling site, written as one JSON line each to an ordered list of outputs,
// and shown to hooks before they are written.
//
//   zxlog::Logger log;                                 // level info, output stderr
//   log.SetOutputs(std::move(outputs));
//   log.Ctx(traceId).Error("ErrorHandler ", text);     // error record, Sprint-style join
//   log.Ctx().Infof("%s日志文件配置更改\n", path);       // formatted info record
//
// Thread safety: every operation may be called from any thread. One lock
// covers writing a record to the outputs and replacing outputs or hooks; a
// record is formatted before it is taken, and hooks are called outside it on
// a snapshot of the hook table. The level is atomic.

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/fdwrite/fdwrite.h"

namespace zxlog {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug" or "trace".
[[nodiscard]] std::string_view LevelName(Level level);
// A configured level name, any letter case: "panic" ... "trace", "warn" or
// "warning". Nothing for any other text.
[[nodiscard]] std::optional<Level> ParseLevel(std::string_view name);

struct CallSite {
  std::string file;      // source path
  unsigned line = 0;
  std::string function;  // qualified function name
};

// The calling site of `loc`, with the function's qualified name cut out of the
// compiler's signature text ("void ns::f(int)" gives "ns::f").
[[nodiscard]] CallSite SiteOf(const std::source_location& loc);

// A field's value; an error is given as its text.
using FieldValue = std::variant<std::string, std::int64_t, double, bool>;
using Fields = std::map<std::string, FieldValue>;

struct Record {
  Level level = Level::kInfo;
  std::string message;
  std::chrono::system_clock::time_point time;
  Fields fields;
  // The request context: the trace id as 32 lowercase hex digits; empty when
  // the record has no context.
  std::string traceId;
  std::optional<CallSite> site;
};

// Sees every record that passes the logger's level, before it is written, on
// the logging thread. May change the record (the Graylog hook sets its site).
class Hook {
 public:
  virtual ~Hook() = default;
  virtual void Fire(Record& record) = 0;
  // Delivers what the hook still holds; may block. Runs before the process ends.
  virtual void Flush() {}
};

// One output of the logger. Write() gets one whole line and returns the
// failure's text, or nothing when the line was written.
class Output {
 public:
  virtual ~Output() = default;
  [[nodiscard]] virtual std::optional<std::string> Write(std::string_view line) = 0;
};

// Writes to standard output.
[[nodiscard]] std::unique_ptr<Output> NewStdoutOutput();

// Writes all of `data` to the file descriptor `fd` (standard output and error
// are written this way, unbuffered); returns the failure's text.
using platform::fdwrite::WriteFd;

// `s` without ASCII white space at both ends.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

// Puts the JSON line of `record`, line feed included, into `line`. Keys in
// ascending byte order; "time" as yyyy-mm-dd hh:mm:ss local time. Returns the
// failure's text when a field has no JSON form.
[[nodiscard]] std::optional<std::string> FormatLine(const Record& record, std::string& line);

class Logger;

// Builds and issues records with a request context and a calling site. Made by
// Logger::Ctx(); cheap to make and meant to be used at once.
class Entry {
 public:
  Entry(Logger* logger, std::string traceId, std::source_location loc)
      : logger_(logger), traceId_(std::move(traceId)), loc_(loc) {}

  Entry& WithField(std::string name, FieldValue value) {
    fields_.insert_or_assign(std::move(name), std::move(value));
    return *this;
  }

  // Error record: the operands' plain text forms, with one blank between two
  // neighbours only when neither of them is a text.
  template <class... A>
  void Error(const A&... a);
  // Error line: the operands' plain text forms separated by single blanks.
  template <class... A>
  void ErrorLine(const A&... a);
  // Fatal line, joined as ErrorLine; then the process ends with status 1.
  template <class... A>
  [[noreturn]] void FatalLine(const A&... a);
  // Formatted info record: %s, %d and %v take the next operand's plain text
  // form, %% is a percent sign.
  template <class... A>
  void Infof(std::string_view format, const A&... a);

  // A record of any level with the given message. A fatal record ends the
  // process with status 1; a panic record throws std::runtime_error after it
  // has been written.
  void Log(Level level, std::string message);
  // A fatal record, then the end of the process with status 1.
  [[noreturn]] void Fatal(std::string message);

 private:
  Record make(Level level, std::string message);

  Logger* logger_;
  std::string traceId_;
  std::source_location loc_;
  Fields fields_;
};

class Logger {
 public:
  // Level info, one output (standard error), no hooks, no calling sites.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  [[nodiscard]] Level GetLevel() const {
    return static_cast<Level>(level_.load(std::memory_order_relaxed));
  }
  [[nodiscard]] bool Enabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  // Replaces the outputs, in order. With none, records are discarded (hooks
  // still see them). The replaced outputs are closed after the switch, once
  // no record uses them any more.
  void SetOutputs(std::vector<std::unique_ptr<Output>> outputs);
  // Records made through Ctx() carry their calling site when on.
  void SetReportCaller(bool on) { reportCaller_.store(on, std::memory_order_relaxed); }

  void AddHook(std::shared_ptr<Hook> hook);
  [[nodiscard]] bool HasHook(const Hook* hook) const;
  void RemoveHook(const Hook* hook);
  // Flushes every hook, one after another, on the calling thread.
  void FlushHooks();

  // A record builder with the request context `traceId` (empty: none) and the
  // caller's site.
  [[nodiscard]] Entry Ctx(std::string traceId = {},
                          std::source_location loc = std::source_location::current()) {
    return Entry(this, std::move(traceId), loc);
  }

  // Issues a finished record: stamps its time, shows it to the hooks, writes
  // it. Does nothing when the level does not pass. Fatal and panic records do
  // not end the process here; Entry::Log does.
  void Write(Record record);

  [[nodiscard]] bool ReportsCaller() const { return reportCaller_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  std::atomic<bool> reportCaller_{false};
  std::atomic<bool> discard_{false};  // no outputs
  std::atomic<bool> hooked_{false};   // hooks_ is not empty
  mutable platform::fdwrite::BriefMutex mu_;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<std::shared_ptr<Hook>> hooks_;
};

// The longest time EndProcess gives a logger's hooks to deliver what they hold.
inline constexpr std::chrono::milliseconds kEndFlushLimit{500};

// Ends the process with `status`, from any thread and at any point: the hooks
// of `logger` (when given) get up to kEndFlushLimit to deliver their records,
// C stdio streams are flushed, and then _exit. No destructor or exit handler
// runs: once threads run, they may still wait on what a static destructor
// would destroy (destroying a condition variable that a thread waits on
// blocks forever), so returning from main or std::exit could hang.
[[noreturn]] void EndProcess(int status, Logger* logger);

namespace detail {

template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept HasTextPtr = requires(const T& v) {
  { v->Text() } -> std::convertible_to<std::string>;
  { v == nullptr } -> std::convertible_to<bool>;
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

// Appends the plain text form of `v`: texts as they are, numbers in decimal,
// booleans as true/false, error pointers as their text ("<nil>" when null).
template <class T>
void AppendPlain(std::string& out, const T& v) {
  if constexpr (Text<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  } else if constexpr (HasTextPtr<T>) {
    out += v == nullptr ? std::string("<nil>") : std::string(v->Text());
  } else {
    static_assert(Streamable<T>, "operand has no plain text form");
    std::ostringstream os;
    os << v;
    out += os.str();
  }
}

template <class... A>
std::string JoinSprint(const A&... a) {
  std::string out;
  bool prevText = true;
  bool first = true;
  (
      [&] {
        constexpr bool isText = Text<A>;
        if (!first && !prevText && !isText) out.push_back(' ');
        AppendPlain(out, a);
        prevText = isText;
        first = false;
      }(),
      ...);
  return out;
}

template <class... A>
std::string JoinLine(const A&... a) {
  std::string out;
  bool first = true;
  (
      [&] {
        if (!first) out.push_back(' ');
        AppendPlain(out, a);
        first = false;
      }(),
      ...);
  return out;
}

// Fills `format`; `args` are the operands' plain text forms.
std::string FillFormat(std::string_view format, const std::vector<std::string>& args);

}  // namespace detail

template <class... A>
void Entry::Error(const A&... a) {
  if (logger_->Enabled(Level::kError)) Log(Level::kError, detail::JoinSprint(a...));
}

template <class... A>
void Entry::ErrorLine(const A&... a) {
  if (logger_->Enabled(Level::kError)) Log(Level::kError, detail::JoinLine(a...));
}

template <class... A>
void Entry::FatalLine(const A&... a) {
  Fatal(detail::JoinLine(a...));
}

template <class... A>
void Entry::Infof(std::string_view format, const A&... a) {
  if (!logger_->Enabled(Level::kInfo)) return;
  std::vector<std::string> args;
  args.reserve(sizeof...(A));
  (
      [&] {
        std::string s;
        detail::AppendPlain(s, a);
        args.push_back(std::move(s));
      }(),
      ...);
  Log(Level::kInfo, detail::FillFormat(format, args));
}

}  // namespace zxlog
