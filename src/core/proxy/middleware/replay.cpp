/*
 * Refuses a request whose timestamp is too far from the clock or whose sign or nonce was already
 * used. VerifyCaller builds the key and calls CheckReplay only after signature and balance have
 * passed, so a request that fails those marks no key. The used marks live in Redis and expire by
 * themselves.
 */
#include "core/proxy/middleware/replay.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/gatecode/gatecode.h"
#include "zxbase/redis/redis.h"

namespace middleware {

bool TimestampWithin(std::string_view timestamp, std::int64_t now,
                     std::chrono::milliseconds window) {
  // from_chars would accept a minus sign, so only digits are let through; this keeps `sent` at 0
  // or above.
  if (timestamp.empty() ||
      !std::all_of(timestamp.begin(), timestamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::int64_t sent = 0;
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), sent);
  if (ec != std::errc() || end != timestamp.data() + timestamp.size()) return false;
  // Both are 0 or more, so neither difference overflows.
  const std::int64_t apart = sent >= now ? sent - now : now - sent;
  // Whole seconds, limit included: a window of 1500 ms allows a difference of 1.
  return apart <= window.count() / 1000;
}

std::string UsedSignKey(std::string_view appid, std::string_view sign) {
  return "signUsed_" + std::string(appid) + "_" + std::string(sign);
}

std::string UsedNonceKey(std::string_view appid, std::string_view nonce) {
  return "nonceUsed_" + std::string(nonce) + ":" + std::string(appid);
}

boost::asio::awaitable<platform::errors::ErrorPtr> CheckReplay(std::string timestamp, std::string usedKey,
                                                               std::chrono::milliseconds window) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (!TimestampWithin(timestamp, now, window)) co_return gatecode::NewErrorWithCode(1001);
  // Timestamps are accepted on both sides of the clock, hence twice the window: 300000 ms gives
  // 600 s. Redis refuses a zero expiry, which 400 ms would give (800 / 1000 = 0), so the floor is
  // 1.
  const std::int64_t remember = std::max<std::int64_t>(1, 2 * window.count() / 1000);
  // NX tests and marks in one atomic command, so of two simultaneous requests with the same key
  // just one sets it.
  std::vector<std::string> set = {"SET", std::move(usedKey), "1", "NX", "EX",
                                  std::to_string(remember)};
  zxbase::redis::Reply reply = co_await zxbase::redis::Command("other", "signUsed", std::move(set));
  if (!reply) co_return gatecode::NewErrorWithCode(1003);
  if (reply->type == REDIS_REPLY_NIL) co_return gatecode::NewErrorWithCode(1001);
  co_return nullptr;
}

}  // namespace middleware
