#include "zxlog/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "zxlog/plainlog.h"

namespace zxlog {
namespace {

constexpr int kSettleMs = 100;

// The target of the path after following symbolic links, or "" when none.
std::string realPath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  return ec ? std::string() : p.string();
}

}  // namespace

ConfigWatcher::ConfigWatcher(std::string path, std::function<void(const std::string&)> onEvent)
    : path_(std::move(path)), onEvent_(std::move(onEvent)) {
  std::filesystem::path p(path_);
  dir_ = p.has_parent_path() ? p.parent_path().string() : ".";
  name_ = p.filename().string();
  inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd_ < 0) {
    PlainLine("watcher error: " + std::string(std::strerror(errno)) + "\n");
    return;
  }
  constexpr std::uint32_t kMask =
      IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF;
  if (inotify_add_watch(inotifyFd_, dir_.c_str(), kMask) < 0) {
    // No directory: changes are never observed.
    ::close(inotifyFd_);
    inotifyFd_ = -1;
    return;
  }
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

ConfigWatcher::~ConfigWatcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (stopFd_ >= 0) ::close(stopFd_);
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
}

void ConfigWatcher::run() {
  std::string real = realPath(path_);
  const std::string eventPath = dir_ + "/" + name_;
  alignas(inotify_event) char buf[4096];
  while (true) {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      PlainLine("watcher error: " + std::string(std::strerror(errno)) + "\n");
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      PlainLine("watcher error: " + std::string(std::strerror(errno)) + "\n");
      return;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        PlainLine("watcher error: fsnotify queue overflow\n");
        return;
      }
      if (ev->mask & (IN_DELETE_SELF | IN_IGNORED)) return;  // the directory is gone
      std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      bool ours = name == name_;
      // Only an entry created, moved or removed can change where the path
      // leads; writes to other files in the directory (the log file itself,
      // often) are passed over without resolving the path again.
      constexpr std::uint32_t kRelink = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
      std::string nowReal = ours || (ev->mask & kRelink) ? realPath(path_) : real;
      bool linkMoved = !nowReal.empty() && nowReal != real;
      if ((ours && (ev->mask & (IN_MODIFY | IN_CREATE | IN_MOVED_TO))) || linkMoved) {
        real = nowReal;
        onEvent_(eventPath);
      } else if (ours && (ev->mask & IN_DELETE)) {
        return;  // removed: watching ends for the life of the process
      }
    }
    // A log file kept in the same directory would wake this thread at every
    // record; a short pause lets such events pile up and merge (the kernel
    // folds repeats of one event) so that they are read in a few batches a
    // second. Changes are still seen within the pause.
    pollfd stop = {stopFd_, POLLIN, 0};
    if (::poll(&stop, 1, kSettleMs) > 0) return;
  }
}

}  // namespace zxlog
