// Logger benchmarks.
//
//   zxlog_bench file [records]      records per second written to the log file from 2 threads
//   zxlog_bench graylog [records]   Graylog over UDP to a local socket: delivered per second,
//                                   dropped at the default time-out, Fire latency with room
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zxlog/graylog/graylog.h"
#include "zxlog/rotating.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
// Each benchmark gives every thread records / kThreads records, so an even count splits exactly:
// 1000000 makes 500000 per thread.
constexpr int kThreads = 2;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times two threads sharing one logger that writes to a file. The process id in the directory name
// keeps concurrent runs apart, and the directory is removed only after its files have been
// measured.
int BenchFile(long records) {
  fs::path dir = fs::temp_directory_path() / ("zxlog-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  zxlog::Logger log;
  log.SetReportCaller(true);
  std::vector<std::unique_ptr<zxlog::Output>> outs;
  outs.push_back(std::make_unique<zxlog::RotatingFile>(
      zxlog::RotatingFile::Options{(dir / "logfile.log").string(), 100L << 20, 10, 7, false}));
  log.SetOutputs(std::move(outs));
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs; what is captured
    // by reference outlives the join below.
    threads.emplace_back([&, t] {
      for (long i = 0; i < records / kThreads; ++i) {
        log.Ctx("4bf92f3577b34da6a3ce929d0e0e4736").Error("ErrorHandler 缺少参数：appid thread ", t, " record ", i);
      }
    });
  }
  for (auto& th : threads) th.join();
  double secs = Seconds(Clock::now() - start);
  std::uintmax_t bytes = 0;
  // Rotation can leave several files, so the sizes of the whole directory are added up.
  for (const auto& e : fs::directory_iterator(dir)) bytes += e.file_size();
  std::printf("file: %ld records from %d threads in %.3f s = %.0f records/s (%.1f MB written)\n",
              records, kThreads, secs, static_cast<double>(records) / secs,
              static_cast<double>(bytes) / 1048576.0);
  fs::remove_all(dir);
  return 0;
}

int BenchGraylog(long records) {
  int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The zeroed port made bind pick a free one; getsockname writes it back into a, where the hook's
  // address takes it from.
  socklen_t len = sizeof a;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  // 16 MiB is a request that the kernel may cap. Datagrams that arrive while the buffer is full
  // are lost and lower the received count.
  int rcvbuf = 16 << 20;
  ::setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // After 0.3 s without a datagram recv returns -1, which ends the receiver's loop.
  timeval tv{0, 300000};
  ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<long> received{0};
  std::thread receiver([&] {
    char buf[2048];
    while (::recv(sink, buf, sizeof buf, 0) >= 0) received.fetch_add(1, std::memory_order_relaxed);
  });

  auto hook = zxlog::graylog::NewAsyncGraylogHook("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  hook->ReadConfig([] { return zxlog::graylog::HookSettings{"", "bench", false, 500}; });
  zxlog::Logger log;
  log.SetReportCaller(true);
  log.SetOutputs({});
  log.AddHook(hook);

  // The hook reports each drop on standard output: count them in a file.
  std::fflush(stdout);
  std::FILE* drops = std::tmpfile();
  // Keeps the real standard output for restoring later. The flush before the switch stops text
  // already buffered from landing in the drop file; the flush before the switch back gets the last
  // drop messages into it.
  int savedOut = ::dup(1);
  ::dup2(::fileno(drops), 1);

  // Flood: 2 threads fire as fast as they can.
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (long i = 0; i < records / kThreads; ++i) {
        log.Ctx().Error("graylog flood thread ", t, " record ", i);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Taken when the logging calls have returned; sendSecs also includes the Flush that follows.
  double fireSecs = Seconds(Clock::now() - start);
  hook->Flush();
  double sendSecs = Seconds(Clock::now() - start);
  // Lets the receiver empty the socket buffer. The count is read before the bursts start, so their
  // datagrams stay out of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long delivered = received.load();

  // With room: bursts of 512 records, each burst after the queue has drained.
  std::vector<double> fireMicros;
  for (int burst = 0; burst < 40; ++burst) {
    for (int i = 0; i < 512; ++i) {
      // The interval spans the whole Error call, formatting included. 40 bursts of 512 give 20480
      // samples.
      auto t0 = Clock::now();
      log.Ctx().Error("burst ", burst, " record ", i);
      fireMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    hook->Flush();
  }

  std::fflush(stdout);
  ::dup2(savedOut, 1);
  ::close(savedOut);
  long dropped = 0;
  // Descriptor 1 shared this file's offset, so the offset stands at the end after the writes.
  std::rewind(drops);
  char line[4096];
  while (std::fgets(line, sizeof line, drops)) {
    if (std::string(line).starts_with("队列等待超时")) ++dropped;
  }
  std::sort(fireMicros.begin(), fireMicros.end());
  // Needs the sorted samples; the index is rounded down, so p99 of 20480 is element 20274.
  auto pct = [&](double p) { return fireMicros[static_cast<std::size_t>(p * (fireMicros.size() - 1))]; };
  std::printf("graylog udp flood: %ld records fired by %d threads in %.3f s; sent in %.3f s = %.0f messages/s; "
              "%ld received by the local socket, %ld dropped after the 500 ms time-out\n",
              records, kThreads, fireSecs, sendSecs, static_cast<double>(records - dropped) / sendSecs,
              delivered, dropped);
  std::printf("graylog Fire with room in the queue (%zu records): p50 %.1f us, p99 %.1f us, max %.1f us\n",
              fireMicros.size(), pct(0.5), pct(0.99), fireMicros.back());
  log.RemoveHook(hook.get());
  ::shutdown(sink, SHUT_RDWR);
  ::close(sink);
  receiver.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // A missing or non-numeric count becomes 0, and anything not above 0 selects the mode's default.
  long records = argc > 2 ? std::atol(argv[2]) : 0;
  if (mode == "file") return BenchFile(records > 0 ? records : 1000000);
  if (mode == "graylog") return BenchGraylog(records > 0 ? records : 200000);
  std::fprintf(stderr, "usage: zxlog_bench file|graylog [records]\n");
  return 2;
}
