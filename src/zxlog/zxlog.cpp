/*
 * Builds the process logger and keeps it in step with its configuration file. The constructor
 * reads the file, applies it through ReloadConfig and starts the watcher last; a watched change
 * then runs onFileEvent on the watcher's thread, which rereads the file and reaches ReloadConfig
 * through change. A setting comes from its plain key, then from its "env." key, then from the
 * caller's default. Init publishes the finished handle through an atomic pointer, and
 * ProcessLogger hands out a separate early logger until then.
 */
#include "zxlog/zxlog.h"

#include <atomic>
#include <limits>

#include "zxlog/graylog/graylog.h"
#include "zxlog/plainlog.h"
#include "zxlog/rotating.h"
#include "zxlog/settings.h"
#include "zxlog/watcher.h"

namespace zxlog {
namespace {

constexpr long long kMegabyte = 1048576;

std::atomic<ZxLog*> processHandle{nullptr};

}  // namespace

ZxLog::ZxLog(std::string configPath) : config_(std::make_unique<Config>(configPath)) {
  // A missing, unreadable or malformed file at start leaves every file key unset.
  (void)config_->Read();
  // Must come before ReloadConfig, which dereferences the hook.
  graylog_ = graylog::NewAsyncGraylogHook("");
  ReloadConfig();
  logger_.SetReportCaller(true);
  // Watching starts once the handle is complete, so a change never meets a
  // half-made handle.
  watcher_ = std::make_unique<ConfigWatcher>(
      configPath, [this](const std::string& path) { onFileEvent(path); });
}

ZxLog::~ZxLog() {
  // The watcher goes first: its destructor joins the thread that calls onFileEvent, so no reload
  // can run while the other members are torn down.
  watcher_.reset();
  logger_.RemoveHook(graylog_.get());
}

std::string ZxLog::Alias() const {
  std::lock_guard lock(aliasMu_);
  return alias_;
}

std::string ZxLog::GetConfigString(std::string_view key, std::string_view def) const {
  if (std::string v = config_->Text(key); !v.empty()) return v;
  if (std::string v = config_->Text("env." + std::string(key)); !v.empty()) return v;
  return std::string(def);
}

// Because 0 counts as unset, `maxBackups: 0` in the file ends up as the default of 10 unless the
// environment key gives a number.
long long ZxLog::GetConfigInt(std::string_view key, long long def) const {
  if (long long v = config_->Int(key); v != 0) return v;
  if (long long v = config_->Int("env." + std::string(key)); v != 0) return v;
  return def;
}

std::vector<std::unique_ptr<Output>> ZxLog::getWriters() const {
  std::vector<std::unique_ptr<Output>> outputs;
  if (GetConfigString("stdout", "false") == "true") outputs.push_back(NewStdoutOutput());
  if (GetConfigString("file.save", "true") == "true") {
    long long maxSize = GetConfigInt("file.maxSize", 100);
    constexpr long long kLimit = std::numeric_limits<long long>::max() / kMegabyte;
    RotatingFile::Options o;
    o.path = GetConfigString("file.path", "zxlog/logfile.log");
    // Clamps instead of letting the product overflow; the default of 100 gives 104857600 bytes.
    o.maxBytes = maxSize > kLimit ? std::numeric_limits<long long>::max() : maxSize * kMegabyte;
    o.maxBackups = static_cast<int>(GetConfigInt("file.maxBackups", 10));
    o.maxAgeDays = static_cast<int>(GetConfigInt("file.maxAge", 7));
    o.compress = GetConfigString("file.compress", "false") == "true";
    outputs.push_back(std::make_unique<RotatingFile>(std::move(o)));
  }
  return outputs;
}

void ZxLog::ReloadConfig() {
  logger_.SetOutputs(getWriters());
  // The info default covers an unset level; a name that ParseLevel does not accept gives kPanic.
  logger_.SetLevel(ParseLevel(GetConfigString("level", "info")).value_or(Level::kPanic));
  {
    // The lock ends with this block because Alias() below takes the same non-recursive mutex.
    std::lock_guard lock(aliasMu_);
    alias_ = GetConfigString("alias");
  }
  std::string send = GetConfigString("graylog.send", "false");
  std::string address = GetConfigString("graylog.address", "127.0.0.1:12201");
  if (send != "true") {
    logger_.RemoveHook(graylog_.get());
    graylog_->Flush();
    return;
  }
  if (!logger_.HasHook(graylog_.get())) logger_.AddHook(graylog_);
  graylog_->ReadConfig([&] {
    return graylog::HookSettings{address, Alias(),
                                 GetConfigString("graylog.caller", "false") == "true",
                                 GetConfigInt("graylog.timeout", 500)};
  });
}

void ZxLog::onFileEvent(const std::string& path) {
  // After a failed read the change is still logged and applied, with the values read before.
  if (auto err = config_->Read()) PlainLine("error reading config file: " + *err + "\n");
  change(path);
}

// The default for `loc` is evaluated at the call, so the record carries the place in onFileEvent.
void ZxLog::change(const std::string& path, std::source_location loc) {
  logger_.Ctx({}, loc).Infof("%s日志文件配置更改\n", path);
  ReloadConfig();
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* handle = new ZxLog();  // lives for the whole process
    // Release pairs with the acquire in zxLog(), so a thread that sees the pointer sees a fully
    // built handle.
    processHandle.store(handle, std::memory_order_release);
    RedirectPlainLines(&handle->Log());
  });
}

ZxLog* zxLog() { return processHandle.load(std::memory_order_acquire); }

void Exit(int status) { EndProcess(status, &ProcessLogger()); }

Logger& ProcessLogger() {
  if (ZxLog* handle = zxLog()) return handle->Log();
  static Logger* early = new Logger();  // lives for the whole process
  return *early;
}

}  // namespace zxlog
