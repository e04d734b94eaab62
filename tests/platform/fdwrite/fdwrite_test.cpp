#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fdwrite/fdwrite.h"

namespace platform::fdwrite {
namespace {

// Everything the read end of a pipe gives until every writer has closed.
std::string drain(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

// Lines longer than a pipe takes in one piece come out whole, each after the
// other, however many threads write them at once: the pipe is kept small, so
// most writes are short and WriteFd has to go on where the kernel stopped.
TEST(FdWriteTest, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  constexpr int kThreads = 4, kLines = 200;
  constexpr std::size_t kLength = 10000;
  std::string all;
  std::thread reader([&] { all = drain(fds[0]); });
  BriefMutex mu;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string line(kLength, static_cast<char>('a' + t));
      line.back() = '\n';
      for (int i = 0; i < kLines; ++i) {
        std::lock_guard lock(mu);
        ASSERT_EQ(WriteFd(fds[1], line), std::nullopt);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_EQ(all.size(), kThreads * kLines * kLength);
  for (std::size_t start = 0; start < all.size(); start += kLength) {
    const char c = all[start];
    EXPECT_EQ(all.find_first_not_of(c, start), start + kLength - 1) << "line at " << start << " is mixed";
    EXPECT_EQ(all[start + kLength - 1], '\n');
  }
}

TEST(FdWriteTest, FailureIsNamed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(WriteFd(fds[1], "x"), std::optional<std::string>("write: Bad file descriptor"));
  EXPECT_EQ(WriteFd(fds[1], ""), std::nullopt);  // nothing to write, nothing tried
}

}  // namespace
}  // namespace platform::fdwrite
