#pragma once
// Runs one awaitable to its end on an I/O context of its own (so with Redis
// connections of its own) and gives its result; what it throws is rethrown.
// The context stops when the awaitable is done, whatever else it still holds.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

template <class T>
T Await(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
      failure = e;
      io.stop();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
      io.stop();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}
