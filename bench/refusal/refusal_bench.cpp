// What a refused request (1005) costs the gateway apart from its socket
// writes, piece by piece, on one thread:
//
//   refusal_bench [rounds]
//
// error     the coded error, with the capture of its call stack (made 12
//           frames deep, as a refusal's is in the gateway)
//   stack     the error's stack as text
//   errline   the server's error-log line (stack included)
//   record    the process logger's error record, formatted and handed to an
//             output that keeps nothing
//   write     the same record written to /dev/null (one write(2))
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/gatecode/gatecode.h"
#include "platform/http/error_log.h"
#include "zxlog/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace gc = gatecode;
namespace http = platform::http;

// Runs `f` `rounds` times and prints the time per call.
void measure(const char* name, long rounds, const std::function<void()>& f) {
  f();  // warm: the first call may load the unwinder and look frames up
  const auto start = Clock::now();
  for (long i = 0; i < rounds; ++i) f();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(rounds);
  std::printf("%-8s %8.0f ns\n", name, ns);
}

// Calls `f` from `depth` frames further down.
[[gnu::noinline]] void deep(int depth, const std::function<void()>& f) {
  if (depth == 0) {
    f();
  } else {
    deep(depth - 1, f);
  }
  asm volatile("");  // keeps the call from becoming a jump
}

class Discard final : public zxlog::Output {
 public:
  std::optional<std::string> Write(std::string_view line) override {
    bytes += line.size();
    return std::nullopt;
  }
  std::size_t bytes = 0;
};

class DevNull final : public zxlog::Output {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() override { ::close(fd_); }
  std::optional<std::string> Write(std::string_view line) override { return zxlog::WriteFd(fd_, line); }

 private:
  int fd_;
};

zxlog::Logger& loggerWith(std::unique_ptr<zxlog::Output> out) {
  auto* log = new zxlog::Logger();  // lives to the end of the process
  log->SetReportCaller(true);
  std::vector<std::unique_ptr<zxlog::Output>> outs;
  outs.push_back(std::move(out));
  log->SetOutputs(std::move(outs));
  return *log;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 200000;
  gc::InitErrMap();

  measure("error", rounds, [] { deep(10, [] { (void)gc::NewErrorWithCode(1005, {"appid"}); }); });

  platform::errors::ErrorPtr err;
  deep(10, [&] { err = gc::NewErrorWithCode(1005, {"appid"}); });
  measure("stack", rounds, [&] { (void)err->Stack(); });

  http::Request::Head head;
  head.method = "GET";
  head.target = "/refuse/free?appid=bench-app";
  head.path = "/refuse/free";
  head.host = "127.0.0.1:8080";
  head.remoteAddr = "127.0.0.1:40000";
  head.headers.Add("User-Agent", "wrk");
  http::Request r(head, nullptr, nullptr, 0);
  r.SetStatus(200);
  r.SetError(err);
  measure("errline", rounds, [&] { (void)http::ErrorLogLine(r, std::chrono::microseconds(150)); });

  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  zxlog::Logger& discard = loggerWith(std::make_unique<Discard>());
  measure("record", rounds, [&] { discard.Ctx(trace).Error("bench-app /refuse/free 1005 缺少参数：%s appid"); });
  zxlog::Logger& devNull = loggerWith(std::make_unique<DevNull>());
  measure("write", rounds, [&] { devNull.Ctx(trace).Error("bench-app /refuse/free 1005 缺少参数：%s appid"); });
  return 0;
}
