#pragma once
// The process logger zxLog. Init() creates it once, first thing in main, from
// "zxlog/config.yaml" (relative to the working directory) and the ZXLOG_*
// environment variables; the file is watched and every change is applied at
// once. Records go as JSON lines to standard output and/or the size-rotating
// log file, and to Graylog while sending is on.
//
//   int main() {
//     zxlog::Init();
//     zxlog::Ctx().Infof("listening on %s", addr);            // no request context
//     zxlog::Ctx(traceId).Error("ErrorHandler ", err);         // with the request's trace id
//     zxlog::Ctx().FatalLine("加载路由失败", err);               // ends the process, status 1
//   }
//
// Before Init(), Ctx() records go as JSON lines to standard error and plain
// lines (zxlog/plainlog.h) to standard output.

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "zxlog/logger.h"

namespace zxlog {

namespace graylog {
class GraylogHook;
}
class Config;
class ConfigWatcher;

inline constexpr std::string_view kConfigPath = "zxlog/config.yaml";

// The logger handle: the logger, the alias, the configuration reader and the
// Graylog hook. Creating it reads the configuration, starts watching its file
// (when the file's directory exists) and the Graylog sender task.
class ZxLog {
 public:
  explicit ZxLog(std::string configPath = std::string(kConfigPath));
  // Stops watching and the Graylog sender. The process handle is never destroyed.
  ~ZxLog();
  ZxLog(const ZxLog&) = delete;
  ZxLog& operator=(const ZxLog&) = delete;

  [[nodiscard]] Logger& Log() { return logger_; }
  [[nodiscard]] std::string Alias() const;
  [[nodiscard]] graylog::GraylogHook& Graylog() { return *graylog_; }

  // Reads one text setting: the file key, then its environment key (the
  // variable when set and not empty, else the file's env mapping), then `def`.
  [[nodiscard]] std::string GetConfigString(std::string_view key, std::string_view def = {}) const;
  // Reads one integer setting in the same order; 0 counts as not set.
  [[nodiscard]] long long GetConfigInt(std::string_view key, long long def) const;

  // Applies the configuration: outputs, level, alias, Graylog hook.
  void ReloadConfig();

 private:
  std::vector<std::unique_ptr<Output>> getWriters() const;
  void change(const std::string& path, std::source_location loc = std::source_location::current());
  void onFileEvent(const std::string& path);

  Logger logger_;
  mutable std::mutex aliasMu_;
  std::string alias_;
  std::unique_ptr<Config> config_;
  std::shared_ptr<graylog::GraylogHook> graylog_;
  std::unique_ptr<ConfigWatcher> watcher_;
};

// Creates the process handle zxLog and redirects plain lines into it. Call
// once, first thing in main; later calls do nothing.
void Init();

// The process handle made by Init(); nullptr before.
[[nodiscard]] ZxLog* zxLog();

// The process logger: zxLog's logger after Init(), before it a logger that
// writes to standard error.
[[nodiscard]] Logger& ProcessLogger();

// Ends the process with `status` (EndProcess with the process logger): the
// way every end of the gateway's process goes once threads may run.
[[noreturn]] void Exit(int status);

// A record builder on the process logger with the request context `traceId`
// (32 lowercase hex digits; empty or all zero: none) and the caller's site.
[[nodiscard]] inline Entry Ctx(std::string traceId = {},
                               std::source_location loc = std::source_location::current()) {
  return ProcessLogger().Ctx(std::move(traceId), loc);
}

}  // namespace zxlog
