#pragma once
// Watches one file through inotify on the directory that holds it, on a
// thread of its own. `onEvent` gets the changed file's path ("zxlog/config.yaml")
// when the file is written or created (also moved into place), or when the
// file that a symbolic link at its path points to changes. Watching ends for
// good when the file is removed, or on a watcher failure (plain log line
// "watcher error: %v\n"). When the directory does not exist at start, nothing
// is ever observed.
//
//   zxlog::ConfigWatcher w("zxlog/config.yaml", [](const std::string& path) { ... });

#include <functional>
#include <string>
#include <thread>

namespace zxlog {

class ConfigWatcher {
 public:
  ConfigWatcher(std::string path, std::function<void(const std::string&)> onEvent);
  // Stops the thread; `onEvent` is not called any more afterwards.
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

 private:
  void run();

  std::string path_;
  std::string dir_;
  std::string name_;
  std::function<void(const std::string&)> onEvent_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace zxlog
