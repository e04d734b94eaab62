// Two measures of the Redis layer.
//
//   redis_bench ADDR pairs [callers=50] [seconds=10]
//     LPOP+RPUSH pairs per second: `callers` coroutines on one I/O thread,
//     each running RPUSH then LPOP on its own list.
//   redis_bench ADDR fill [slots=300000] [routes=3]
//     The start-up fill of the slot lists: `slots` slots spread over `routes`
//     routes, timed from the first command to the last reply.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/util/reqlimit.h"
#include "zxbase/redis/redis.h"

namespace asio = boost::asio;
namespace redis = zxbase::redis;
using Clock = std::chrono::steady_clock;

namespace {

int pairs(int callers, int seconds) {
  asio::io_context io;
  std::atomic<long> done{0}, failures{0};
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  const auto start = Clock::now();
  for (int c = 0; c < callers; ++c) {
    const std::string key = "redis_bench:" + std::to_string(getpid()) + ":" + std::to_string(c);
    asio::co_spawn(
        io,
        [&, key]() -> asio::awaitable<void> {
          const std::vector<zxbase::Value> one = {zxbase::Value{std::int64_t{1}}};
          while (Clock::now() < deadline) {
            const bool pushed = co_await redis::RPUSH("other", key, one);
            const zxbase::Value slot = co_await redis::LPOP("other", key);
            (pushed && slot == zxbase::Value{1.0} ? done : failures).fetch_add(1, std::memory_order_relaxed);
          }
        },
        asio::detached);
  }
  io.run();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("callers=%d seconds=%.1f pairs=%ld failures=%ld pairs_per_second=%.0f\n", callers, elapsed, done.load(),
              failures.load(), done.load() / elapsed);
  return failures.load() == 0 ? 0 : 1;
}

int fill(long slots, int routes) {
  std::vector<std::shared_ptr<const util::ReqLimit>> limits;
  for (int r = 0; r < routes; ++r) {
    const std::int64_t id = std::int64_t{getpid()} * 1000 + r;
    limits.push_back(std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(id, slots / routes)));
  }
  const auto start = Clock::now();
  util::ReqLimit::InitAll(limits);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("slots=%ld routes=%d fill_seconds=%.3f\n", slots / routes * routes, routes, elapsed);
  // Leaves no lists behind.
  std::vector<std::shared_ptr<const util::ReqLimit>> empty;
  for (int r = 0; r < routes; ++r) {
    empty.push_back(std::make_shared<const util::ReqLimit>(util::ReqLimit{limits[static_cast<std::size_t>(r)]->Key, 0}));
  }
  util::ReqLimit::InitAll(empty);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode != "pairs" && mode != "fill") {
    std::fprintf(stderr, "usage: %s ADDR pairs [callers] [seconds] | %s ADDR fill [slots] [routes]\n", argv[0],
                 argv[0]);
    return 2;
  }
  redis::InitRedisBySize(std::string("other=") + argv[1], std::chrono::seconds(240), std::chrono::seconds(10));
  if (mode == "pairs") return pairs(argc > 3 ? std::atoi(argv[3]) : 50, argc > 4 ? std::atoi(argv[4]) : 10);
  return fill(argc > 3 ? std::atol(argv[3]) : 300000, argc > 4 ? std::atoi(argv[4]) : 3);
}
