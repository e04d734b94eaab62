/*
 * Checks that WorkerPool runs blocking callables for coroutines without tying them to its threads:
 * results and exceptions come back through co_await, and the coroutine goes on where the
 * io_context runs. A second test launches more calls than the pool has threads and records the
 * peak overlap. Both read their captured locals only after io.run() has returned.
 */
#include "platform/blocking/blocking.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;

TEST(WorkerPool, ResultsExceptionsAndResumptionThread) {
  platform::WorkerPool pool(2);
  asio::io_context io;
  std::thread::id ioThread;
  std::string value;
  std::string failure;
  bool voidRan = false;
  bool resumedOnIo = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        value = co_await pool.Run([] {
          return std::string(std::this_thread::get_id() == std::thread::id() ? "" : "worker");
        });
        resumedOnIo = std::this_thread::get_id() == ioThread;
        co_await pool.Run([&] { voidRan = true; });
        try {
          co_await pool.Run([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::exception& e) {
          failure = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(value, "worker");
  EXPECT_TRUE(resumedOnIo);
  EXPECT_TRUE(voidRan);
  EXPECT_EQ(failure, "boom");
}

TEST(WorkerPool, BoundsConcurrentCalls) {
  platform::WorkerPool pool(3);
  asio::io_context io;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await pool.Run([&] {
            int now = ++running;
            int seen = most.load();
            // A failed exchange reloads `seen`, so the loop ends once this peak is stored or a
            // higher one is found: with now 2 and seen 1, a concurrent 3 makes seen 3 and stays.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // The pause makes calls overlap; without it each could finish before the next starts
            // and the peak might stay at 1.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --running;
          });
        },
        asio::detached);
  }
  io.run();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2);
}
