#include "core/util/reqlimit.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <unordered_set>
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

constexpr std::string_view kResizeTag = "reqlimit-ResizeError";
// How long a recorded size of 0 is kept, in seconds: a week, long after every
// request that held a slot of the list has ended.
constexpr std::string_view kZeroKept = "604800";

// The key beside a list that records the size the list was last set to.
std::string sizeKey(std::string_view key) { return std::string(key) + "_size"; }

// Appends one slot only while the list is shorter than its recorded size
// (ARGV[1], the limiter's own Size, when none is recorded), in one step on the
// server, so that concurrent returns never grow the list beyond it.
constexpr std::string_view kReturnSlot =
    "local size = tonumber(redis.call('GET', KEYS[2]) or ARGV[1]) "
    "if redis.call('LLEN', KEYS[1]) < size then "
    "redis.call('RPUSH', KEYS[1], '1') end "
    "return 0";

// Changes the list KEYS[1] by ARGV[1] minus the size recorded in KEYS[2] and
// records ARGV[1]. Nothing recorded: the list starts afresh. A size of 0 or
// less deletes the list and records 0 for ARGV[2] seconds. Free elements are
// taken from the head, as LPOP does; appends go in batches of ARGV[3].
constexpr std::string_view kResize =
    "local new = tonumber(ARGV[1]) "
    "if new <= 0 then "
    "redis.call('DEL', KEYS[1]) redis.call('SET', KEYS[2], '0', 'EX', ARGV[2]) return 0 end "
    "local recorded = tonumber(redis.call('GET', KEYS[2])) "
    "if recorded == nil then redis.call('DEL', KEYS[1]) recorded = 0 end "
    "local change = new - recorded "
    "if change > 0 then "
    "local batch = tonumber(ARGV[3]) "
    "local left = change "
    "while left > 0 do "
    "local slots = {} "
    "for i = 1, math.min(left, batch) do slots[i] = '1' end "
    "redis.call('RPUSH', KEYS[1], unpack(slots)) "
    "left = left - #slots end "
    "elseif change < 0 then "
    "local take = math.min(-change, redis.call('LLEN', KEYS[1])) "
    "if take > 0 then redis.call('LTRIM', KEYS[1], take, -1) end end "
    "redis.call('SET', KEYS[2], ARGV[1]) "
    "return change";

// Gives one slot of the list `key` back unless it holds its recorded size
// (`size` when none is recorded) or more.
asio::awaitable<void> returnSlot(std::string key, std::int64_t size) {
  std::string recorded = sizeKey(key);
  std::vector<std::string> args{"EVAL", std::string(kReturnSlot), "2", std::move(key), std::move(recorded),
                                std::to_string(size)};
  (void)co_await redis::Command(kPool, kReturnTag, std::move(args));
}

// The commands that reset one list: DEL, then RPUSHes of up to kFillBatch
// elements each, then the SET that records its size.
void initCommands(const ReqLimit& limit, std::vector<redis::Tagged>& out) {
  out.push_back({redis::kDelTag, {"DEL", limit.Key}});
  static const std::string kSlot = redis::ListText(zxbase::Value{std::int64_t{1}});
  for (std::int64_t left = limit.Size; left > 0; left -= kFillBatch) {
    std::vector<std::string> args{"RPUSH", limit.Key};
    args.resize(2 + static_cast<std::size_t>(std::min(left, kFillBatch)), kSlot);
    out.push_back({redis::kRPushTag, std::move(args)});
  }
  std::vector<std::string> record{"SET", sizeKey(limit.Key), std::to_string(std::max<std::int64_t>(limit.Size, 0))};
  if (limit.Size <= 0) record.insert(record.end(), {"EX", std::string(kZeroKept)});
  out.push_back({kResizeTag, std::move(record)});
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

bool ResizeAll(const std::vector<std::shared_ptr<const ReqLimit>>& limits) {
  // The last limiter of each key decides, as in InitAll.
  std::vector<const ReqLimit*> last;
  std::unordered_set<std::string_view> seen;
  for (auto it = limits.rbegin(); it != limits.rend(); ++it) {
    if (seen.insert((*it)->Key).second) last.push_back(it->get());
  }
  bool ok = true;
  runAlone([&]() -> asio::awaitable<void> {
    std::vector<redis::Tagged> commands;
    for (const ReqLimit* limit : last) {
      commands.push_back({kResizeTag,
                          {"EVAL", std::string(kResize), "2", limit->Key, sizeKey(limit->Key),
                           std::to_string(limit->Size), std::string(kZeroKept), std::to_string(kFillBatch)}});
    }
    for (const redis::Reply& reply : co_await redis::Commands(kPool, std::move(commands))) ok = ok && reply != nullptr;
  }());
  return ok;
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
