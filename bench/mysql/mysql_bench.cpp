// Point selects per second through the MySQL layer's SelectBySql:
// `callers` concurrent callers for `seconds` seconds, each running
// "SELECT * FROM bench_user WHERE id = ?" with ids 1..`rows` in turn, on a
// handle with MaxOpenConns = callers and MaxIdleConns = `idle`.
//
//   mysql_bench ADDR USER PASSWORD DB [callers=32] [seconds=10] [threads=cores] [idle=callers]
//   [rows=1000]
//
// Callers are coroutines spread over `threads` I/O threads, each with an
// I/O context of its own, as the gateway's requests are.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/await/run.h"
#include "zxbase/mysql/mysql.h"

namespace asio = boost::asio;
using namespace zxbase::mysql;

namespace {

const std::string kQuery = "SELECT * FROM bench_user WHERE id = ?";

struct Counters {
  std::atomic<long> selects{0};
  std::atomic<long> failures{0};
};

void count(const RowList& rows, Counters& c) {
  if (rows && rows->size() == 1) {
    c.selects.fetch_add(1, std::memory_order_relaxed);
  } else {
    c.failures.fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<void> caller(Mysql& db, int first, int rows,
                             std::chrono::steady_clock::time_point deadline, Counters& c) {
  for (int i = first; std::chrono::steady_clock::now() < deadline; ++i) {
    Args args{std::int64_t{i % rows + 1}};
    RowList r = co_await db.SelectBySql(kQuery, std::move(args));
    count(r, c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s ADDR USER PASSWORD DB [callers] [seconds] [threads] [idle] [rows]\n",
                 argv[0]);
    return 2;
  }
  const int callers = argc > 5 ? std::atoi(argv[5]) : 32;
  const int seconds = argc > 6 ? std::atoi(argv[6]) : 10;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = argc > 7 ? static_cast<unsigned>(std::max(1, std::atoi(argv[7]))) : cores;
  const int idle = argc > 8 ? std::atoi(argv[8]) : callers;
  const int rows = argc > 9 ? std::atoi(argv[9]) : 1000;

  Mysql db;
  db.Address = argv[1];
  db.UserName = argv[2];
  db.PassWord = argv[3];
  db.DBName = argv[4];
  db.MaxOpenConns = callers;
  db.MaxIdleConns = idle;
  platform::RunToCompletion(db.Init());

  Counters c;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>());
  for (int t = 0; t < callers; ++t) {
    asio::co_spawn(*contexts[static_cast<unsigned>(t) % threads], caller(db, t, rows, deadline, c),
                   asio::detached);
  }
  std::vector<std::thread> ioThreads;
  for (auto& io : contexts) ioThreads.emplace_back([&io] { io->run(); });
  for (auto& t : ioThreads) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "threads=%u callers=%d idle=%d selects=%ld failures=%ld seconds=%.2f "
      "selects_per_second=%.0f\n",
      threads, callers, idle, c.selects.load(), c.failures.load(), elapsed,
      static_cast<double>(c.selects.load()) / elapsed);
  return c.failures.load() == 0 ? 0 : 1;
}
