#include "core/util/reqlimit.h"

#include <hiredis/hiredis.h>

#include <array>
#include <memory>

#include "platform/blocking/blocking.h"
#include "zxbase/common/value.h"
#include "zxbase/redis/redis.h"
#include "zxlog/plainlog.h"

namespace util {
namespace {

constexpr std::string_view kPool = "other";
constexpr std::string_view kKeyPrefix = "reqLimit_velmora_";
// Redis calls of request coroutines run here, as many at once as the pool
// "other" keeps idle connections (start-up creates it with 10), so that
// connections are reused rather than opened and closed under load. Never
// destroyed: a worker that waits on an unanswering Redis must not hold up the
// process's exit.
constexpr std::size_t kWorkers = 10;

platform::WorkerPool& workers() {
  static auto* pool = new platform::WorkerPool(kWorkers);
  return *pool;
}

const zxbase::Value kSlot{std::int64_t{1}};

// Appends one slot only while the list is shorter than ARGV[1], in one step on
// the server, so that concurrent returns never grow the list beyond Size.
constexpr std::string_view kReturnSlot =
    "if redis.call('LLEN', KEYS[1]) < tonumber(ARGV[1]) then "
    "redis.call('RPUSH', KEYS[1], '1') end "
    "return 0";

void logReturnFailure(std::string_view reason) {
  zxlog::PlainLine("reqlimit-UnLimitError " + std::string(reason));
}

// EVAL kReturnSlot on the pool "other"; failures are logged and dropped.
void evalReturnSlot(const std::string& key, std::int64_t size) {
  std::shared_ptr<zxbase::redis::Pool> pool = zxbase::redis::FindPool(kPool);
  if (!pool) {
    logReturnFailure("redis pool \"other\" is not configured");
    return;
  }
  std::string error;
  std::optional<zxbase::redis::Pool::Lease> conn = pool->Borrow(error);
  if (!conn) {
    logReturnFailure(error);
    return;
  }
  const std::string sizeText = std::to_string(size);
  const std::array<std::string_view, 5> args = {"EVAL", kReturnSlot, "1", key, sizeText};
  std::array<const char*, args.size()> argv;
  std::array<std::size_t, args.size()> argvlen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    argvlen[i] = args[i].size();
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(conn->get(), static_cast<int>(args.size()), argv.data(), argvlen.data()));
  if (!reply) {
    conn->MarkBroken();
    logReturnFailure(conn->get()->errstr);
    return;
  }
  if (reply->type == REDIS_REPLY_ERROR) logReturnFailure(std::string_view(reply->str, reply->len));
  freeReplyObject(reply);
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
  evalReturnSlot(Key, Size);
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
  co_return co_await workers().Run([this] { return Limit(); });
}

boost::asio::awaitable<void> ReqLimit::UnLimitAsync() const {
  co_await workers().Run([this] { UnLimit(); });
}

}  // namespace util
