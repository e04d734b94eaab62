// LPOP+RPUSH pairs per second through the Redis layer: `callers` request
// coroutines on one I/O thread, each running RPUSH then LPOP on its own list
// through a worker pool of `workers` threads, for `seconds` seconds.
//
//   redis_bench ADDR [callers=50] [workers=10] [seconds=10]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/blocking/blocking.h"
#include "zxbase/redis/redis.h"

namespace asio = boost::asio;
namespace redis = zxbase::redis;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDR [callers] [workers] [seconds]\n", argv[0]);
    return 2;
  }
  const std::string addr = argv[1];
  const int callers = argc > 2 ? std::atoi(argv[2]) : 50;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 10;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;

  redis::InitRedisBySize("other=" + addr, 80, 10, 240);
  platform::WorkerPool pool(static_cast<size_t>(workers));
  asio::io_context io;
  std::atomic<long> pairs{0}, failures{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const auto start = std::chrono::steady_clock::now();

  for (int c = 0; c < callers; ++c) {
    const std::string key = "redis_bench:" + std::to_string(getpid()) + ":" + std::to_string(c);
    asio::co_spawn(
        io,
        [&, key]() -> asio::awaitable<void> {
          while (std::chrono::steady_clock::now() < deadline) {
            bool pushed = co_await pool.Run([&] { return redis::RPUSH("other", key, int64_t{1}); });
            zxbase::Value slot = co_await pool.Run([&] { return redis::LPOP("other", key); });
            if (pushed && slot == zxbase::Value{1.0}) {
              pairs.fetch_add(1, std::memory_order_relaxed);
            } else {
              failures.fetch_add(1, std::memory_order_relaxed);
            }
          }
        },
        asio::detached);
  }
  io.run();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("callers=%d workers=%d seconds=%.1f pairs=%ld failures=%ld pairs_per_second=%.0f\n",
              callers, workers, elapsed, pairs.load(), failures.load(), pairs.load() / elapsed);
  return failures.load() == 0 ? 0 : 1;
}
