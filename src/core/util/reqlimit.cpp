#include "core/util/reqlimit.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hiredis/hiredis.h>

#include "zxbase/common/value.h"
#include "zxbase/redis/redis.h"
#include "zxlog/plainlog.h"

namespace util {
namespace {

namespace asio = boost::asio;
namespace redis = zxbase::redis;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kPool = "other";
constexpr std::string_view kKeyPrefix = "reqLimit_velmora_";
constexpr std::string_view kReturnTag = "reqlimit-UnLimitError";
constexpr std::string_view kDropTag = "reqlimit-DropError";
constexpr std::string_view kRenewTag = "reqlimit-RenewError";
constexpr std::string_view kResizeTag = "reqlimit-ResizeError";
constexpr std::string_view kTendTag = "reqlimit-TendError";
constexpr std::string_view kReaperTag = "reqlimit-ReaperError";
const std::string kReaperLock = std::string(kKeyPrefix) + "reaper";
// Slots appended per RPUSH when a list is filled, and leases per renewal script.
constexpr std::int64_t kBatch = 1000;
// How long a recorded size of 0 is kept, in seconds: a week, long after every
// request that held a slot of the list has ended.
constexpr std::string_view kZeroKept = "604800";
// The first wait before a failed return is tried again; it doubles up to a
// third of the lease time.
constexpr milliseconds kFirstRetry{100};

std::atomic<milliseconds::rep> leaseTime{30'000};

// The keys beside a list; "{<key>}" makes them hash to the list's Cluster slot.
std::string sizeKey(std::string_view key) { return "{" + std::string(key) + "}_size"; }
std::string leasesKey(std::string_view key) { return "{" + std::string(key) + "}_leases"; }

milliseconds period() { return std::max(LeaseTime() / 3, milliseconds(1)); }

// The Redis server's clock in milliseconds, inside a script.
#define GATEWAY_NOW "local t = redis.call('TIME') local now = t[1] * 1000 + math.floor(t[2] / 1000) "

// Takes the head element of KEYS[1] under the lease ARGV[1], which expires
// ARGV[2] ms from now, in KEYS[2]. The element, or nil for an empty list.
// Every script reads before it writes: a key of the wrong type fails it
// before it has changed anything.
constexpr std::string_view kTake =
    "redis.call('ZCARD', KEYS[2]) "
    "local slot = redis.call('LPOP', KEYS[1]) "
    "if not slot then return false end " GATEWAY_NOW
    "redis.call('ZADD', KEYS[2], now + tonumber(ARGV[2]), ARGV[1]) "
    "return slot";

// Removes the lease ARGV[1] from KEYS[3] and, when it was there, appends one
// slot to KEYS[1] while list and leases stay below the size recorded in
// KEYS[2]. 1 when a slot was appended.
constexpr std::string_view kGiveBack =
    "local size = tonumber(redis.call('GET', KEYS[2])) "
    "local len = redis.call('LLEN', KEYS[1]) "
    "if redis.call('ZREM', KEYS[3], ARGV[1]) == 0 then return 0 end "
    "if size and len + redis.call('ZCARD', KEYS[3]) < size then "
    "redis.call('RPUSH', KEYS[1], '1') return 1 end "
    "return 0";

// Moves the expiry of every lease ARGV[2..] still in KEYS[1] to ARGV[1] ms
// from now; leases no longer there stay gone. The number renewed.
constexpr std::string_view kRenew =
    GATEWAY_NOW
    "local expiry = now + tonumber(ARGV[1]) "
    "local n = 0 "
    "for i = 2, #ARGV do n = n + redis.call('ZADD', KEYS[1], 'XX', 'CH', expiry, ARGV[i]) end "
    "return n";

// Sets the list KEYS[1] to the size ARGV[2] (recorded in KEYS[2]) less the
// live leases of KEYS[3], after removing the expired ones. ARGV[1] is the
// mode: "init" makes the list afresh; "resize" adds or removes free elements
// (afresh when nothing was recorded); "tend" keeps the recorded size and
// works as "init" with ARGV[2] when none is recorded. A size of 0 or less
// deletes the list and the leases and records 0 for ARGV[3] seconds.
// Appends go in batches of ARGV[4]. Returns {slots made afresh for want of
// a record (0/1), expired leases removed}.
constexpr std::string_view kSet =
    "local mode = ARGV[1] "
    "local size = tonumber(ARGV[2]) "
    "local recorded = redis.call('GET', KEYS[2]) "
    "redis.call('LLEN', KEYS[1]) "
    "local record = mode ~= 'tend' "
    "local unrecorded = 0 "
    "if not recorded then unrecorded = 1 end "
    "if mode == 'tend' then "
    "if recorded then size = tonumber(recorded) else record = true end end "
    GATEWAY_NOW
    "local reaped = redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now) "
    "if size <= 0 then "
    "redis.call('DEL', KEYS[1], KEYS[3]) "
    "if record then redis.call('SET', KEYS[2], '0', 'EX', ARGV[3]) end "
    "return {0, reaped} end "
    "if mode == 'init' or not recorded then redis.call('DEL', KEYS[1]) end "
    "if record then redis.call('SET', KEYS[2], size) end "
    "local free = size - redis.call('ZCARD', KEYS[3]) "
    "local len = redis.call('LLEN', KEYS[1]) "
    "if len > free then "
    "redis.call('LTRIM', KEYS[1], len - math.max(free, 0), -1) "
    "elseif len < free then "
    "local batch = tonumber(ARGV[4]) "
    "local left = free - len "
    "while left > 0 do "
    "local slots = {} "
    "for i = 1, math.min(left, batch) do slots[i] = '1' end "
    "redis.call('RPUSH', KEYS[1], unpack(slots)) "
    "left = left - #slots end end "
    "return {unrecorded, reaped}";

#undef GATEWAY_NOW

std::vector<std::string> setScript(const ReqLimit& limit, std::string_view mode) {
  return {"EVAL", std::string(kSet), "3", limit.Key, sizeKey(limit.Key), leasesKey(limit.Key), std::string(mode),
          std::to_string(limit.Size), std::string(kZeroKept), std::to_string(kBatch)};
}

// The last limiter of each key, as the order of their rows decides.
std::vector<std::shared_ptr<const ReqLimit>> lastOfEachKey(const std::vector<std::shared_ptr<const ReqLimit>>& limits) {
  std::vector<std::shared_ptr<const ReqLimit>> last;
  std::unordered_set<std::string_view> seen;
  for (auto it = limits.rbegin(); it != limits.rend(); ++it) {
    if (seen.insert((*it)->Key).second) last.push_back(*it);
  }
  return last;
}

std::vector<std::string> giveBackScript(const std::string& key, std::string lease) {
  return {"EVAL", std::string(kGiveBack), "3", key, sizeKey(key), leasesKey(key), std::move(lease)};
}

// Gives back the slot of `key` held under `lease`; true when Redis carried it out.
asio::awaitable<bool> giveBack(std::string key, std::string lease) {
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  std::vector<std::string> script = giveBackScript(key, std::move(lease));
  co_return co_await redis::Command(kPool, kReturnTag, std::move(script)) != nullptr;
}

// Runs `task` on an I/O context of its own until it is done. The context is
// stopped then: a connection retired at a deadline would otherwise keep it
// running while it waits for late replies.
void runAlone(asio::awaitable<void> task) {
  asio::io_context alone;
  asio::co_spawn(alone, std::move(task), [&alone](const std::exception_ptr&) { alone.stop(); });
  alone.run();
}

// The leases held on one I/O context, renewed together every period: one
// script per list and kBatch leases. The renewal runs only while leases are
// held, so an idle context holds no timer.
//
// The leases given back within the last lease time are kept too: when the
// master of the pool has switched since the last renewal, they are given
// back again with it, on the new master. A return that reached only the old
// master (replication is asynchronous) left its lease on the new one; given
// back again, its slot comes back now instead of when the lease lapses. A
// return the new master has seen finds no lease and changes nothing.
class LeaseBook final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LeaseBook(asio::execution_context& ctx) : service(ctx), switches_(redis::MasterSwitches(kPool)) {}

  static LeaseBook& Of(const asio::any_io_executor& ex) {
    return asio::use_service<LeaseBook>(asio::query(ex, asio::execution::context));
  }

  void Add(const asio::any_io_executor& ex, const std::string& key, const std::string& lease) {
    held_[leasesKey(key)].insert(lease);
    if (timer_) return;
    timer_.emplace(ex);
    asio::co_spawn(ex, renew(), asio::detached);
  }

  void Remove(const std::string& key, const std::string& lease) {
    forgetOld();
    returned_.push_back({Clock::now(), key, lease});
    auto it = held_.find(leasesKey(key));
    if (it == held_.end()) return;
    it->second.erase(lease);
    if (!it->second.empty()) return;
    held_.erase(it);
    if (held_.empty() && timer_) timer_->cancel();  // the renewal ends
  }

 private:
  struct Returned {
    Clock::time_point at;
    std::string key;
    std::string lease;
  };

  void shutdown() override {
    held_.clear();
    returned_.clear();
    timer_.reset();
  }

  void forgetOld() {
    const Clock::time_point before = Clock::now() - LeaseTime();
    while (!returned_.empty() && returned_.front().at < before) returned_.pop_front();
  }

  asio::awaitable<void> renew() {
    while (!held_.empty()) {
      timer_->expires_after(period());
      (void)co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (held_.empty()) break;
      const std::string ms = std::to_string(LeaseTime().count());
      std::vector<redis::Tagged> scripts;
      if (const std::uint64_t switches = redis::MasterSwitches(kPool); switches != switches_) {
        switches_ = switches;
        forgetOld();
        for (const Returned& r : returned_) scripts.push_back({kReturnTag, giveBackScript(r.key, r.lease)});
      }
      for (const auto& [key, leases] : held_) {
        auto lease = leases.begin();
        while (lease != leases.end()) {
          std::vector<std::string> args{"EVAL", std::string(kRenew), "1", key, ms};
          for (std::int64_t n = 0; n < kBatch && lease != leases.end(); ++n) args.push_back(*lease++);
          scripts.push_back({kRenewTag, std::move(args)});
        }
      }
      (void)co_await redis::Commands(kPool, std::move(scripts));
    }
    timer_.reset();
  }

  std::unordered_map<std::string, std::unordered_set<std::string>> held_;  // by leases key
  std::deque<Returned> returned_;                                         // oldest first
  std::uint64_t switches_;                                                // of the pool, at the last renewal
  std::optional<asio::steady_timer> timer_;                               // while renewing
};

// Tries a failed return again with back-off until it goes through or its
// lease has lapsed: the reaper gives the slot back then.
asio::awaitable<void> retryReturn(std::string key, std::string lease) {
  const Clock::time_point lapsed = Clock::now() + LeaseTime();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (milliseconds wait = kFirstRetry; Clock::now() + wait < lapsed; wait = std::min(wait * 2, period())) {
    timer.expires_after(wait);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (co_await giveBack(key, lease)) co_return;
  }
  zxlog::PlainLine("reqlimit: the slot of " + key + " held under lease " + lease +
                   " could not be given back; the reaper returns it once the lease has lapsed");
}

// Gives back a slot taken on the calling coroutine's context: its lease
// leaves the renewal, then one try, then the retries in the background.
asio::awaitable<void> returnHeld(std::shared_ptr<const ReqLimit> limit, std::string lease) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  LeaseBook::Of(ex).Remove(limit->Key, lease);
  if (co_await limit->UnLimit(lease)) co_return;
  asio::co_spawn(ex, retryReturn(limit->Key, std::move(lease)), asio::detached);
}

// Host, pid and the moment the prefix was made tell a process's leases apart
// from those of an earlier process with the same pid.
std::string leasePrefix() {
  char name[256] = {};
  const std::string host = ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : "?";
  const auto made =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return host + ":" + std::to_string(::getpid()) + ":" + std::to_string(made) + "/";
}

}  // namespace

void SetLeaseTime(milliseconds lease) { leaseTime = std::max(lease, milliseconds(1)).count(); }

milliseconds LeaseTime() { return milliseconds(leaseTime.load()); }

std::string NewLease() {
  // The prefix is made once per process (a system call per lease is a tenth
  // of a request's), and again in a child after a fork: otherwise parent and
  // child would name their leases alike, and one lease could stand for two
  // slots.
  static std::string prefix = [] {
    ::pthread_atfork(nullptr, nullptr, [] { prefix = leasePrefix(); });
    return leasePrefix();
  }();
  static std::atomic<std::uint64_t> taken{0};
  return prefix + std::to_string(++taken);
}

ReqLimit ReqLimit::ForRoute(std::int64_t id, std::int64_t size) {
  return ReqLimit{std::string(kKeyPrefix) + std::to_string(id), size};
}

asio::awaitable<void> ReqLimit::Init() const {
  (void)co_await redis::Command(kPool, kResizeTag, setScript(*this, "init"));
}

void ReqLimit::InitAll(const std::vector<std::shared_ptr<const ReqLimit>>& limits) {
  runAlone([&]() -> asio::awaitable<void> {
    std::vector<redis::Tagged> scripts;
    for (const auto& limit : limits) scripts.push_back({kResizeTag, setScript(*limit, "init")});
    (void)co_await redis::Commands(kPool, std::move(scripts));
  }());
}

asio::awaitable<bool> ReqLimit::Limit(std::string lease) const {
  if (Size <= 0) co_return true;
  // A take the server carries out after its deadline refused the request
  // (a paused server resuming) must not keep the slot: it goes back.
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::function<void(redis::Reply)> late = [ex, key = Key, lease](const redis::Reply& reply) {
    if (reply && reply->type == REDIS_REPLY_STRING) asio::co_spawn(ex, giveBack(key, lease), asio::detached);
  };
  std::vector<std::string> args{"EVAL", std::string(kTake), "2", Key, leasesKey(Key), lease,
                                std::to_string(LeaseTime().count())};
  const redis::Reply reply = co_await redis::Command(kPool, redis::kLPopTag, std::move(args), std::move(late));
  if (zxbase::ToInt64(redis::ListElement(reply.get())) > 0) co_return false;
  if (reply && reply->type == REDIS_REPLY_STRING) {
    // An element that admits nothing is consumed; its lease goes (or lapses).
    std::vector<std::string> drop{"ZREM", leasesKey(Key), std::move(lease)};
    (void)co_await redis::Command(kPool, kDropTag, std::move(drop));
  }
  co_return true;
}

asio::awaitable<bool> ReqLimit::UnLimit(std::string lease) const {
  if (Size <= 0) co_return true;
  co_return co_await giveBack(Key, std::move(lease));
}

asio::awaitable<bool> ReqLimit::IsLimit() const {
  if (Size <= 0) co_return false;
  co_return co_await redis::LLEN(kPool, Key) == 0;
}

asio::awaitable<void> ReqLimit::Clear() const {
  std::vector<zxbase::Value> keys{zxbase::Value{Key}};
  (void)co_await redis::Del(kPool, std::move(keys));
}

HeldSlot::HeldSlot(std::shared_ptr<const ReqLimit> limit, std::string lease, asio::any_io_executor ex)
    : limit_(std::move(limit)), lease_(std::move(lease)), ex_(std::move(ex)) {}

HeldSlot::HeldSlot(HeldSlot&& other) noexcept
    : limit_(std::move(other.limit_)), lease_(std::move(other.lease_)), ex_(std::move(other.ex_)) {}

HeldSlot::~HeldSlot() {
  if (limit_) asio::co_spawn(ex_, returnHeld(std::move(limit_), std::move(lease_)), asio::detached);
}

asio::awaitable<std::optional<HeldSlot>> HeldSlot::Take(std::shared_ptr<const ReqLimit> limit) {
  if (!limit) co_return std::nullopt;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::string lease = NewLease();
  if (co_await limit->Limit(lease)) co_return std::nullopt;
  LeaseBook::Of(ex).Add(ex, limit->Key, lease);
  // Built outside the co_return: g++ 12 mishandles a temporary there.
  std::optional<HeldSlot> held;
  held.emplace(HeldSlot(std::move(limit), std::move(lease), ex));
  co_return std::move(held);
}

asio::awaitable<void> HeldSlot::Return() {
  if (std::shared_ptr<const ReqLimit> limit = std::exchange(limit_, nullptr)) {
    co_await returnHeld(std::move(limit), std::move(lease_));
  }
}

bool ResizeAll(const std::vector<std::shared_ptr<const ReqLimit>>& limits) {
  bool ok = true;
  runAlone([&]() -> asio::awaitable<void> {
    std::vector<redis::Tagged> scripts;
    for (const auto& limit : lastOfEachKey(limits)) scripts.push_back({kResizeTag, setScript(*limit, "resize")});
    for (const redis::Reply& reply : co_await redis::Commands(kPool, std::move(scripts))) ok = ok && reply != nullptr;
  }());
  return ok;
}

std::optional<std::vector<Tended>> TendAll(const std::vector<std::shared_ptr<const ReqLimit>>& limits) {
  std::vector<Tended> tended;
  bool ok = true;
  runAlone([&]() -> asio::awaitable<void> {
    const std::vector<std::shared_ptr<const ReqLimit>> last = lastOfEachKey(limits);
    std::vector<redis::Tagged> scripts;
    for (const auto& limit : last) scripts.push_back({kTendTag, setScript(*limit, "tend")});
    const std::vector<redis::Reply> replies = co_await redis::Commands(kPool, std::move(scripts));
    for (std::size_t i = 0; i < last.size(); ++i) {
      const redisReply* r = replies[i].get();
      if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
        ok = false;
        continue;
      }
      tended.push_back({last[i], r->element[0]->integer == 1, r->element[1]->integer});
    }
  }());
  if (!ok) return std::nullopt;
  return tended;
}

struct Reaper::State {
  std::function<void()> reap;
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;

  // Whether this process holds the reaper's lock for the coming period.
  bool lock() {
    bool held = false;
    runAlone([&]() -> asio::awaitable<void> {
      std::vector<std::string> args{"SET", kReaperLock, NewLease(), "NX", "PX", std::to_string(period().count())};
      const redis::Reply reply = co_await redis::Command(kPool, kReaperTag, std::move(args));
      held = reply && reply->type == REDIS_REPLY_STATUS;
    }());
    return held;
  }

  void run() {
    std::unique_lock guard(mu);
    while (!wake.wait_for(guard, period(), [this] { return stop; })) {
      guard.unlock();
      if (lock()) reap();
      guard.lock();
    }
  }
};

Reaper::Reaper(std::function<void()> reap) : state_(std::make_unique<State>()) {
  state_->reap = std::move(reap);
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

Reaper::~Reaper() {
  {
    std::lock_guard guard(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
}

}  // namespace util
