#include "core/util/reqlimit.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <hiredis/hiredis.h>

#include "zxbase/common/value.h"
#include "zxbase/redis/redis.h"

namespace util {
namespace {

namespace asio = boost::asio;
namespace redis = zxbase::redis;

constexpr std::string_view kPool = "other";
constexpr std::string_view kKeyPrefix = "reqLimit_velmora_";
constexpr std::string_view kReturnTag = "reqlimit-UnLimitError";
// Slots appended per RPUSH when a list is filled.
constexpr std::int64_t kFillBatch = 1000;

// Appends one slot only while the list is shorter than ARGV[1], in one step on
// the server, so that concurrent returns never grow the list beyond Size.
constexpr std::string_view kReturnSlot =
    "if redis.call('LLEN', KEYS[1]) < tonumber(ARGV[1]) then "
    "redis.call('RPUSH', KEYS[1], '1') end "
    "return 0";

// Gives one slot of the list `key` back unless it holds `size` or more.
asio::awaitable<void> returnSlot(std::string key, std::int64_t size) {
  std::vector<std::string> args{"EVAL", std::string(kReturnSlot), "1", std::move(key), std::to_string(size)};
  (void)co_await redis::Command(kPool, kReturnTag, std::move(args));
}

// The commands that reset one list: DEL, then RPUSHes of up to kFillBatch
// elements each.
void initCommands(const ReqLimit& limit, std::vector<redis::Tagged>& out) {
  out.push_back({redis::kDelTag, {"DEL", limit.Key}});
  static const std::string kSlot = redis::ListText(zxbase::Value{std::int64_t{1}});
  for (std::int64_t left = limit.Size; left > 0; left -= kFillBatch) {
    std::vector<std::string> args{"RPUSH", limit.Key};
    args.resize(2 + static_cast<std::size_t>(std::min(left, kFillBatch)), kSlot);
    out.push_back({redis::kRPushTag, std::move(args)});
  }
}

// Init of every limiter, all sent together.
asio::awaitable<void> fillAll(const std::vector<std::shared_ptr<const ReqLimit>>& limits) {
  std::vector<redis::Tagged> commands;
  for (const auto& limit : limits) initCommands(*limit, commands);
  (void)co_await redis::Commands(kPool, std::move(commands));
}

// Runs `task` on an I/O context of its own until it is done. The context is
// stopped then: a connection retired at a deadline would otherwise keep it
// running while it waits for late replies.
void runAlone(asio::awaitable<void> task) {
  asio::io_context alone;
  asio::co_spawn(alone, std::move(task), [&alone](const std::exception_ptr&) { alone.stop(); });
  alone.run();
}

}  // namespace

ReqLimit ReqLimit::ForRoute(std::int64_t id, std::int64_t size) {
  return ReqLimit{std::string(kKeyPrefix) + std::to_string(id), size};
}

asio::awaitable<void> ReqLimit::Init() const {
  std::vector<redis::Tagged> commands;
  initCommands(*this, commands);
  (void)co_await redis::Commands(kPool, std::move(commands));
}

void ReqLimit::InitAll(const std::vector<std::shared_ptr<const ReqLimit>>& limits) {
  runAlone(fillAll(limits));
}

asio::awaitable<bool> ReqLimit::Limit() const {
  if (Size <= 0) co_return true;
  // A take the server carries out after its deadline refused the request
  // (a paused server resuming) must not keep the slot: it goes back.
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::function<void(zxbase::Value)> late = [ex, key = Key, size = Size](const zxbase::Value& slot) {
    if (zxbase::ToInt64(slot) > 0) asio::co_spawn(ex, returnSlot(key, size), asio::detached);
  };
  const zxbase::Value slot = co_await redis::LPOP(kPool, Key, std::move(late));
  co_return zxbase::ToInt64(slot) <= 0;
}

asio::awaitable<void> ReqLimit::UnLimit() const {
  if (Size <= 0) co_return;
  co_await returnSlot(Key, Size);
}

asio::awaitable<bool> ReqLimit::IsLimit() const {
  if (Size <= 0) co_return false;
  co_return co_await redis::LLEN(kPool, Key) == 0;
}

asio::awaitable<void> ReqLimit::Clear() const {
  std::vector<zxbase::Value> keys{zxbase::Value{Key}};
  (void)co_await redis::Del(kPool, std::move(keys));
}

bool RefillForRun(std::string_view runId, const std::vector<std::shared_ptr<const ReqLimit>>& limits) {
  bool won = false;
  runAlone([&]() -> asio::awaitable<void> {
    // Kept a week: long after every process has seen this run.
    std::vector<std::string> mark{"SET", std::string(kKeyPrefix) + "filled_" + std::string(runId), "1", "NX", "EX", "604800"};
    const redis::Reply reply = co_await redis::Command(kPool, "reqlimit-refill", std::move(mark));
    if (!reply || reply->type != REDIS_REPLY_STATUS) co_return;  // another process refills, or Redis failed
    won = true;
    co_await fillAll(limits);
  }());
  return won;
}

}  // namespace util
