#pragma once
// Runs one awaitable to its end on an I/O context of its own, for code that
// is not on an I/O thread: start-up (route loading, the stores' first
// connection) and tests. The calling thread runs the context until the
// awaitable and everything it started are done; a failure escaping the
// awaitable is rethrown here.
//
//   zxbase::mysql::RowList rows = platform::RunToCompletion(db.Query("SELECT * FROM front_proxy"));
//
// Never call it on an I/O thread: it blocks until the awaitable completes.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace platform {

// Runs `task` on `io`, which is restarted first and kept afterwards: what the
// awaitable left there (idle connections, say) serves the next call.
template <class T>
T RunToCompletion(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  io.restart();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

template <class T>
T RunToCompletion(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return RunToCompletion(io, std::move(task));
}

}  // namespace platform
