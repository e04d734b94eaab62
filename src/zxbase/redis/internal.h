#pragma once
// Pieces the blocking commands (redis.cpp) and the awaitable ones (async.cpp)
// share, so that both dial, fail and log alike. Not for use outside
// zxbase/redis.

#include <optional>
#include <string>
#include <string_view>

namespace zxbase::redis::detail {

// Splits a pool's address "host:port" (host may be "[v6]") for dialling.
// False, with the dial error's text in `error`, for no address, a missing
// port or an invalid one.
bool SplitAddress(const std::optional<std::string>& address, std::string& host, int& port, std::string& error);

// The connect step's failure line "redis addr [%s] init error:[%v]".
void LogInitError(const std::optional<std::string>& address, const std::string& error);

// The description of a pool name missing from the registry.
std::string MissingPool(std::string_view name);

// The commands' guard lines for an unexpected failure: the description, then
// one line per frame of the calling stack.
void LogUnexpected(const std::string& what);

}  // namespace zxbase::redis::detail
