#pragma once
// Redis commands for coroutines, without a blocking call or a thread
// hand-off: each I/O context keeps one connection per pool, opened on first
// use, and pipelines the commands of all its coroutines on it: commands go
// out as soon as they are issued (those issued meanwhile in one write), and
// replies come back in order. Failures are logged as the blocking commands
// log them and never thrown.
//
//   zxbase::Value slot = co_await zxbase::redis::LPOPAsync("other", key);
//   std::vector<std::string> eval = {"EVAL", script, "1", key, "3"};
//   zxbase::redis::Reply r = co_await zxbase::redis::CommandAsync("other", "my-tag", std::move(eval));
//
// A connection that fails fails the commands in flight on it (each logged
// with its tag); the next command opens a new one. Nothing is retried. A
// connection idle for longer than its pool's idle time-out is replaced before
// the next command, and one unused for a second is first checked for a close
// by the server. An unused connection keeps no operation pending, so it never
// keeps its I/O context's run() from returning. Since commands share the connection, none waits for a
// free one and none is refused because the pool is at its maximum.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zxbase/common/value.h"
#include "zxbase/redis/redis.h"

namespace zxbase::redis {

// Any command on the named pool: the reply, or null after the plain log line
// "<tag> <error>" (a pool missing from the registry, a failed connection, a
// transport failure or an error reply).
boost::asio::awaitable<Reply> CommandAsync(std::string_view pool, std::string_view tag, std::vector<std::string> args);

// LPOP as the blocking LPOP does it, tag and guard included.
boost::asio::awaitable<Value> LPOPAsync(std::string_view pool, std::string_view key);

}  // namespace zxbase::redis
