#pragma once
// Pieces shared by the commands (redis.cpp) and the per-context connections
// that carry them (link.cpp). Not for use outside zxbase/redis.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zxbase/redis/redis.h"

namespace zxbase::redis::detail {

// Splits a pool's address "host:port" (host may be "[v6]") for dialling.
// False, with the dial error's text in `error`, for no address, a missing
// port or an invalid one.
bool SplitAddress(const std::optional<std::string>& address, std::string& host, int& port, std::string& error);

// The connect step's failure line "redis addr [%s] init error:[%v]".
void LogInitError(const std::optional<std::string>& address, const std::string& error);

// The pools of the registry that take their master from Sentinels.
std::vector<std::shared_ptr<Pool>> SentinelPools();

// The RESP encoding of a command, appended to `out`.
void Encode(const std::vector<std::string>& args, std::string& out);

// Connects `sock` to `address` (host:port); the error's text, empty on
// success. A `deadline` above 0 closes the socket once it has passed.
boost::asio::awaitable<std::string> Dial(boost::asio::ip::tcp::socket& sock, const std::optional<std::string>& address,
                                         Pool::Clock::duration deadline);

// How long one Sentinel, or the master it names, may take to answer, for a
// pool with this deadline.
Pool::Clock::duration AskDeadline(Pool::Clock::duration poolDeadline);

// The master that `sentinel` names for `master`, or nothing and why not;
// within `deadline`, on a socket of `ex`.
boost::asio::awaitable<std::pair<std::optional<std::string>, std::string>> AskSentinel(
    const boost::asio::any_io_executor& ex, const std::string& sentinel, const std::string& master,
    Pool::Clock::duration deadline);

// Sends ROLE on the connected `sock`: empty when the server answers that it
// is a master, else what it is or what failed. Within `deadline`.
boost::asio::awaitable<std::string> CheckRole(boost::asio::ip::tcp::socket& sock, Pool::Clock::duration deadline);

// Whether an error reply says that the server is a replica (READONLY, also
// inside a script's error).
bool SaysReadOnly(const redisReply& reply);

// What becomes of replies that come after their caller was failed at a
// deadline (on the connection's strand).
using Late = std::function<void(std::vector<Reply>)>;

// Sends `count` commands, RESP-encoded one after another in `encoded`, on the
// pool's connection of the calling coroutine's I/O context. Gives their
// replies in order (error replies among them), or no reply and the text of
// the failure that ended them all (connecting, transport, deadline). When
// the deadline failed them but the server answers them later all the same,
// the replies go to `late`, if given.
boost::asio::awaitable<std::pair<std::vector<Reply>, std::string>> Send(std::shared_ptr<Pool> pool,
                                                                         std::string encoded, std::size_t count,
                                                                         Late late);

}  // namespace zxbase::redis::detail
