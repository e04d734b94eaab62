#pragma once
// The size-rotating log file. Opened on the first write (appended to when it
// exists, created with its directory when not). Before a write that would take
// it beyond the maximum size the file is renamed to a backup, its name with
// "-yyyy-mm-ddThh-mm-ss.mmm" (local time) inserted before the extension, and a
// new file is started. A clean-up thread then deletes backups beyond
// maxBackups (the newest stay) and older than maxAge days, and gzips the rest
// into "<backup>.gz" when compression is on.
//
//   zxlog::RotatingFile f({.path = "zxlog/logfile.log", .maxBytes = 100 << 20,
//                          .maxBackups = 10, .maxAgeDays = 7, .compress = false});
//   if (auto err = f.Write("{...}\n")) { ... }   // "write length 300 exceeds maximum file size 200"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "zxlog/logger.h"

namespace zxlog {

class RotatingFile final : public Output {
 public:
  struct Options {
    std::string path;
    std::int64_t maxBytes = 0;  // > 0
    int maxBackups = 0;         // 0: keep all
    int maxAgeDays = 0;         // 0: no age limit
    bool compress = false;
  };

  explicit RotatingFile(Options options);
  // Closes the file and finishes any clean-up under way.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  [[nodiscard]] std::optional<std::string> Write(std::string_view line) override;

 private:
  [[nodiscard]] std::optional<std::string> openExistingOrNew(std::size_t writeLen);
  [[nodiscard]] std::optional<std::string> openNew();
  void millLoop();
  void millOnce();

  const Options options_;
  std::mutex mu_;  // guards the open file
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::chrono::system_clock::time_point lastBackup_;

  std::mutex millMu_;
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millStop_ = false;
  std::thread mill_;
};

// The backup name of `path` for the time `t`, in local time:
// "dir/logfile.log" gives "dir/logfile-2024-09-10T08-39-07.123.log".
[[nodiscard]] std::string BackupName(const std::string& path,
                                     std::chrono::system_clock::time_point t);

}  // namespace zxlog
