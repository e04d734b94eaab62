#include "core/util/reqlimit.h"

#include <string>
#include <vector>

#include "zxbase/common/value.h"
#include "zxbase/redis/async.h"
#include "zxbase/redis/redis.h"

namespace util {
namespace {

constexpr std::string_view kPool = "other";
constexpr std::string_view kKeyPrefix = "reqLimit_velmora_";
constexpr std::string_view kReturnTag = "reqlimit-UnLimitError";

const zxbase::Value kSlot{std::int64_t{1}};

// Appends one slot only while the list is shorter than ARGV[1], in one step on
// the server, so that concurrent returns never grow the list beyond Size.
constexpr std::string_view kReturnSlot =
    "if redis.call('LLEN', KEYS[1]) < tonumber(ARGV[1]) then "
    "redis.call('RPUSH', KEYS[1], '1') end "
    "return 0";

std::vector<std::string> returnSlot(const ReqLimit& limit) {
  return {"EVAL", std::string(kReturnSlot), "1", limit.Key, std::to_string(limit.Size)};
}

}  // namespace

ReqLimit ReqLimit::ForRoute(std::int64_t id, std::int64_t size) {
  return ReqLimit{std::string(kKeyPrefix) + std::to_string(id), size};
}

void ReqLimit::Init() const {
  Clear();
  for (std::int64_t i = 0; i < Size; ++i) (void)zxbase::redis::RPUSH(kPool, Key, kSlot);
}

bool ReqLimit::Limit() const {
  if (Size <= 0) return true;
  return zxbase::ToInt64(zxbase::redis::LPOP(kPool, Key)) <= 0;
}

void ReqLimit::UnLimit() const {
  if (Size <= 0) return;
  (void)zxbase::redis::Command(kPool, kReturnTag, returnSlot(*this));
}

bool ReqLimit::IsLimit() const {
  if (Size <= 0) return false;
  return zxbase::redis::LLEN(kPool, Key) == 0;
}

void ReqLimit::Clear() const {
  const zxbase::Value key{Key};
  (void)zxbase::redis::Del(kPool, std::span<const zxbase::Value>(&key, 1));
}

boost::asio::awaitable<bool> ReqLimit::LimitAsync() const {
  if (Size <= 0) co_return true;
  const zxbase::Value slot = co_await zxbase::redis::LPOPAsync(kPool, Key);
  co_return zxbase::ToInt64(slot) <= 0;
}

boost::asio::awaitable<void> ReqLimit::UnLimitAsync() const {
  if (Size <= 0) co_return;
  std::vector<std::string> args = returnSlot(*this);
  (void)co_await zxbase::redis::CommandAsync(kPool, kReturnTag, std::move(args));
}

}  // namespace util
