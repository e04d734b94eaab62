/*
 * Writes a whole text to a descriptor, and locks a mutex by trying it repeatedly before sleeping
 * on it.
 */
#include "platform/fdwrite/fdwrite.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::fdwrite {

std::optional<std::string> WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("write: ") + std::strerror(errno);
    }
    // After a short write, say 10 bytes of 25, the next pass writes the remaining 15.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

void BriefMutex::lock() {
  // Some 15 to 30 us of trying, depending on the processor: several writes.
  constexpr int kTries = 500;
  for (int i = 0; i < kTries; ++i) {
    if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  mu_.lock();
}

}  // namespace platform::fdwrite
