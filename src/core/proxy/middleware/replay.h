#pragma once
// Replay protection for signed requests, on when the server's signature
// window is above zero: a request's timestamp (seconds since the epoch) must
// be within the window of the gateway's clock, and each v1 sign, and each v2
// nonce, is good once per appid. Used ones are remembered in Redis (pool
// "other") for twice the window, so every gateway process sharing that Redis
// refuses a replay.
//
//   if (auto err = co_await middleware::CheckReplay(timestamp, UsedSignKey(appid, sign), window)) { ... }

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/errors/errors.h"

namespace middleware {

// True when `timestamp` is decimal digits only, fits 64 bits, and is at most
// the window's whole seconds away from `now` (either way).
[[nodiscard]] bool TimestampWithin(std::string_view timestamp, std::int64_t now,
                                   std::chrono::milliseconds window);

// The Redis key that remembers a used v1 sign of `appid`.
[[nodiscard]] std::string UsedSignKey(std::string_view appid, std::string_view sign);
// The Redis key that remembers a used v2 nonce of `appid` (a valid nonce:
// it holds no ":", so no two pairs share a key).
[[nodiscard]] std::string UsedNonceKey(std::string_view appid, std::string_view nonce);

// 1001 for a timestamp outside the window or a key (UsedSignKey,
// UsedNonceKey) seen before within it; 1003 when Redis cannot say; null when
// the request may go on (the key is then remembered). Call only with a
// window above zero and a verified signature.
[[nodiscard]] boost::asio::awaitable<platform::errors::ErrorPtr> CheckReplay(std::string timestamp,
                                                                           std::string usedKey,
                                                                           std::chrono::milliseconds window);

}  // namespace middleware
