#pragma once
// A bounded pool of worker threads for blocking calls (the MySQL and Redis
// clients), and the one awaitable bridge that request coroutines use to run
// such a call without blocking an I/O thread.
//
//   platform::WorkerPool pool(8);
//   auto rows = co_await pool.Run([&] { return db.SelectBySql(q, args); });
//
// The coroutine is suspended while the call runs on a worker and resumes on
// its own executor with the result; an exception thrown by the call is
// rethrown in the coroutine. At most `threads` calls run at once, the rest
// wait in order.

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { pool_.join(); }

  // Runs f() on a worker thread; see the header comment.
  template <class F>
  auto Run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await runOnWorker([&f] { f(); });
    } else {
      std::optional<R> result;
      co_await runOnWorker([&f, &result] { result.emplace(f()); });
      co_return std::move(*result);
    }
  }

 private:
  // Runs call() on a worker, then resumes the awaiting coroutine on its own
  // executor, rethrowing what call() threw. `call` stays in this frame until
  // the worker is done with it.
  template <class Call>
  boost::asio::awaitable<void> runOnWorker(Call call) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         void(std::exception_ptr)>(
        [this, &call](auto handler) {
          boost::asio::post(pool_, [&call, handler = std::move(handler)]() mutable {
            std::exception_ptr failure;
            try {
              call();
            } catch (...) {
              failure = std::current_exception();
            }
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [handler = std::move(handler), failure]() mutable {
              std::move(handler)(failure);
            });
          });
        },
        boost::asio::use_awaitable);
  }

  boost::asio::thread_pool pool_;
};

}  // namespace platform
