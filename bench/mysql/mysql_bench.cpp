// Point selects per second through the MySQL layer's SelectBySql:
// `callers` concurrent callers for `seconds` seconds, each running
// "SELECT * FROM bench_user WHERE id = ?" with ids 1..`rows` in turn, on a
// handle with MaxOpenConns = callers and MaxIdleConns = `idle`.
//
//   mysql_bench ADDR USER PASSWORD DB [callers=32] [seconds=10] [mode=bridge] [idle=callers]
//   [rows=1000]
//
// mode "bridge": callers are coroutines on one I/O thread per core awaiting
// the AsyncMysql bridge, as the gateway's requests do; mode "threads": callers are
// plain threads calling the blocking handle directly.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zxbase/mysql/async.h"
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

asio::awaitable<void> caller(AsyncMysql& bridge, int first, int rows,
                             std::chrono::steady_clock::time_point deadline, Counters& c) {
  for (int i = first; std::chrono::steady_clock::now() < deadline; ++i) {
    Args args{std::int64_t{i % rows + 1}};
    RowList r = co_await bridge.SelectBySql(kQuery, std::move(args));
    count(r, c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s ADDR USER PASSWORD DB [callers] [seconds] [bridge|threads] [idle] "
                 "[rows]\n",
                 argv[0]);
    return 2;
  }
  const int callers = argc > 5 ? std::atoi(argv[5]) : 32;
  const int seconds = argc > 6 ? std::atoi(argv[6]) : 10;
  const std::string mode = argc > 7 ? argv[7] : "bridge";
  const int idle = argc > 8 ? std::atoi(argv[8]) : callers;
  const int rows = argc > 9 ? std::atoi(argv[9]) : 1000;

  Mysql db;
  db.Address = argv[1];
  db.UserName = argv[2];
  db.PassWord = argv[3];
  db.DBName = argv[4];
  db.MaxOpenConns = callers;
  db.MaxIdleConns = idle;
  db.Init();

  Counters c;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  if (mode == "threads") {
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; std::chrono::steady_clock::now() < deadline; ++i) {
          count(db.SelectBySql(kQuery, {std::int64_t{i % rows + 1}}), c);
        }
      });
    }
    for (auto& t : threads) t.join();
  } else {
    AsyncMysql bridge(db);
    asio::io_context io;
    for (int t = 0; t < callers; ++t) {
      asio::co_spawn(io, caller(bridge, t, rows, deadline, c), asio::detached);
    }
    // One I/O thread per core, the gateway's default.
    std::vector<std::thread> ioThreads;
    for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      ioThreads.emplace_back([&] { io.run(); });
    }
    io.run();
    for (auto& t : ioThreads) t.join();
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "mode=%s callers=%d idle=%d selects=%ld failures=%ld seconds=%.2f "
      "selects_per_second=%.0f\n",
      mode.c_str(), callers, idle, c.selects.load(), c.failures.load(), elapsed,
      static_cast<double>(c.selects.load()) / elapsed);
  return c.failures.load() == 0 ? 0 : 1;
}
