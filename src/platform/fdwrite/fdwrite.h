#pragma once
// Lines to a file descriptor from many threads: WriteFd writes all of a text
// (again after EINTR and after a short write), and BriefMutex keeps one
// writer's line whole while other threads wait their turn.
//
//   static platform::fdwrite::BriefMutex mu;
//   std::lock_guard lock(mu);
//   if (auto err = platform::fdwrite::WriteFd(STDOUT_FILENO, line)) { /* *err: "write: ..." */ }

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::fdwrite {

// Writes all of `data` to `fd`; the failure's text, or nothing once written.
[[nodiscard]] std::optional<std::string> WriteFd(int fd, std::string_view data);

// A mutex for critical sections about as long as one write(2). A thread that
// finds it taken spins for a while before it sleeps: going to sleep and being
// woken again costs two system calls and a scheduler wake-up, more than the
// wait itself.
class BriefMutex {
 public:
  void lock();
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace platform::fdwrite
