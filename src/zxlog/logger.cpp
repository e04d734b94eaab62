#include "zxlog/logger.h"

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "zxlog/jsontext.h"

namespace zxlog {
namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

void toStderr(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line += text;
  line.push_back('\n');
  (void)WriteFd(STDERR_FILENO, line);
}

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  std::optional<std::string> Write(std::string_view line) override { return WriteFd(fd_, line); }

 private:
  int fd_;
};

// The qualified name inside a compiler signature such as
// "std::string ns::Type::f(int) const" or "void ns::f() [with T = int]".
std::string qualifiedName(std::string_view sig) {
  // Cut at the parameter list: the first '(' outside template brackets.
  int depth = 0;
  std::size_t end = sig.size();
  for (std::size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::string_view head = sig.substr(0, end);
  // Drop the return type: everything up to the last blank outside brackets.
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

// Appends the site's "file:line" as a JSON string. The colon and the digits
// never need an escape, so they follow the escaped path inside the quotes.
void appendFileLine(std::string& out, const CallSite& site) {
  AppendJsonString(out, site.file);
  out.back() = ':';
  char buf[16];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, site.line).ptr);
  out.push_back('"');
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::string_view LevelName(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "warn") return Level::kWarning;
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

CallSite SiteOf(const std::source_location& loc) {
  return CallSite{loc.file_name(), static_cast<unsigned>(loc.line()),
                  qualifiedName(loc.function_name())};
}

std::unique_ptr<Output> NewStdoutOutput() { return std::make_unique<FdOutput>(STDOUT_FILENO); }

std::optional<std::string> FormatLine(const Record& record, std::string& line) {
  // The local time text, computed once per second and thread.
  thread_local std::time_t cachedSecond = -1;
  thread_local char when[32];
  std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  if (t != cachedSecond) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    cachedSecond = t;
  }
  line.clear();
  if (record.fields.empty()) {
    // The fixed members alone, already in byte order.
    if (record.site) {
      line += "{\"file\":";
      appendFileLine(line, *record.site);
      line += ",\"func\":";
      AppendJsonString(line, record.site->function);
      line += ",\"level\":\"";
    } else {
      line += "{\"level\":\"";
    }
    line += LevelName(record.level);
    line += "\",\"msg\":";
    AppendJsonString(line, record.message);
    line += ",\"time\":\"";
    line += when;
    line += "\"}\n";
    return std::nullopt;
  }
  // Every member as encoded JSON, keyed by its name; std::map keeps byte order.
  std::map<std::string, std::string> members;
  for (const auto& [name, value] : record.fields) {
    bool clash = name == "time" || name == "msg" || name == "level" ||
                 (record.site && (name == "func" || name == "file"));
    std::string encoded;
    if (auto err = AppendJsonValue(encoded, value)) {
      return "failed to marshal fields to JSON, " + *err;
    }
    members[clash ? "fields." + name : name] = std::move(encoded);
  }
  auto text = [](std::string_view s) {
    std::string out;
    AppendJsonString(out, s);
    return out;
  };
  members["time"] = text(when);
  members["msg"] = text(record.message);
  members["level"] = text(LevelName(record.level));
  if (record.site) {
    members["func"] = text(record.site->function);
    appendFileLine(members["file"], *record.site);
  }
  line.push_back('{');
  bool first = true;
  for (const auto& [name, encoded] : members) {
    if (!first) line.push_back(',');
    first = false;
    AppendJsonString(line, name);
    line.push_back(':');
    line += encoded;
  }
  line += "}\n";
  return std::nullopt;
}

Logger::Logger() { outputs_.push_back(std::make_unique<FdOutput>(STDERR_FILENO)); }

Logger::~Logger() = default;

void Logger::SetOutputs(std::vector<std::unique_ptr<Output>> outputs) {
  {
    std::lock_guard lock(mu_);
    outputs_.swap(outputs);
    discard_.store(outputs_.empty(), std::memory_order_relaxed);
  }
  // `outputs` now holds the replaced ones; no record uses them any more, and
  // closing them (a file writer may finish compressing) happens outside the lock.
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
  hooked_.store(true, std::memory_order_relaxed);
}

bool Logger::HasHook(const Hook* hook) const {
  std::lock_guard lock(mu_);
  for (const auto& h : hooks_) {
    if (h.get() == hook) return true;
  }
  return false;
}

void Logger::RemoveHook(const Hook* hook) {
  std::lock_guard lock(mu_);
  std::erase_if(hooks_, [&](const std::shared_ptr<Hook>& h) { return h.get() == hook; });
  hooked_.store(!hooks_.empty(), std::memory_order_relaxed);
}

void Logger::FlushHooks() {
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
  }
  for (const auto& h : hooks) h->Flush();
}

void EndProcess(int status, Logger* logger) {
  if (logger != nullptr) {
    // The flush runs on a thread of its own so that a hook stuck on an
    // unreachable server cannot hold the end back. The state is never freed:
    // the thread may outlive the wait.
    struct Flushed {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto* flushed = new Flushed;
    try {
      std::thread([logger, flushed] {
        logger->FlushHooks();
        std::lock_guard lock(flushed->mu);
        flushed->done = true;
        flushed->cv.notify_all();
      }).detach();
      std::unique_lock lock(flushed->mu);
      flushed->cv.wait_for(lock, kEndFlushLimit, [flushed] { return flushed->done; });
    } catch (const std::system_error&) {
      // No thread to flush on: end without it.
    }
  }
  std::fflush(nullptr);
  ::_exit(status);
}

void Logger::Write(Record record) {
  if (!Enabled(record.level)) return;
  record.time = std::chrono::system_clock::now();
  if (hooked_.load(std::memory_order_relaxed)) {
    // Without hooks the lock is taken once per record, for the writes.
    std::vector<std::shared_ptr<Hook>> hooks;
    {
      std::lock_guard lock(mu_);
      hooks = hooks_;
    }
    for (const auto& h : hooks) h->Fire(record);
  }

  if (discard_.load(std::memory_order_relaxed)) return;
  // The line format never changes, so the line is made before taking the
  // lock; the outputs it goes to are those in force under the lock. Each
  // thread reuses its line's storage.
  thread_local std::string line;
  if (auto err = FormatLine(record, line)) {
    toStderr("Failed to obtain reader, ", *err);
    return;
  }
  std::lock_guard lock(mu_);
  for (const auto& out : outputs_) {
    if (auto err = out->Write(line)) {
      toStderr("Failed to write to log, ", *err);
      return;
    }
  }
}

Record Entry::make(Level level, std::string message) {
  Record r;
  r.level = level;
  r.message = std::move(message);
  r.fields = std::move(fields_);
  r.traceId = traceId_;
  if (logger_->ReportsCaller()) r.site = SiteOf(loc_);
  return r;
}

void Entry::Log(Level level, std::string message) {
  if (level == Level::kFatal) Fatal(std::move(message));
  if (!logger_->Enabled(level)) return;
  std::string panicText = level == Level::kPanic ? message : std::string();
  logger_->Write(make(level, std::move(message)));
  if (level == Level::kPanic) throw std::runtime_error(panicText);
}

void Entry::Fatal(std::string message) {
  if (logger_->Enabled(Level::kFatal)) logger_->Write(make(Level::kFatal, std::move(message)));
  EndProcess(1, logger_);
}

namespace detail {

std::string FillFormat(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next < args.size()) {
      out += args[next++];
    } else {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
    }
  }
  return out;
}

}  // namespace detail
}  // namespace zxlog
