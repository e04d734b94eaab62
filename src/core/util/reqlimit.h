#pragma once
// Per-route admission limiter: a route's free slots are the elements of one
// Redis list (pool "other") shared by every gateway process that uses that
// Redis. Each element is the text "1"; the list length is the number of free
// slots. Beside the list, under keys that hash to the list's Redis Cluster
// slot ("{<Key>}..." hashes as <Key> does):
//  - "{<Key>}_size" records the size the list was last set to (by Init,
//    ResizeAll or TendAll);
//  - "{<Key>}_leases" holds one lease per slot taken: a sorted set whose
//    member names the holder ("<host>:<pid>:<start>/<n>") and whose score is
//    the lease's expiry in milliseconds on the Redis server's clock.
// Every change is one server-side script that keeps, for every list,
//   list length + leases = recorded size
// (up to the slots held beyond a size that a reload made smaller, which are
// dropped as they come back). A slot whose holder stops renewing its lease
// comes back when a reaper finds the lease expired (TendAll).
//
//   auto limit = std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(id, poolSize));
//   util::ReqLimit::InitAll({limit});                 // start-up
//   util::ResizeAll({limit});                         // reload
//   std::optional<util::HeldSlot> slot = co_await util::HeldSlot::Take(limit);
//   if (!slot) { /* refused: 1003 */ }
//   ... forward ...                                   // the lease is renewed meanwhile
//   co_await slot->Return();
//
// The operations on one list are awaitables on the Redis layer
// (zxbase/redis/redis.h): nothing blocks, and every command has the pool's
// deadline. Redis failures are logged by the Redis layer and never thrown:
// Limit then refuses, UnLimit answers false, IsLimit answers "no free
// slot". The ReqLimit must outlive each await.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace util {

// How long a lease lasts unless renewed; held leases are renewed, and
// expired ones reaped, every third of it. Process-wide, 30 s unless set;
// set it at start-up, before any slot is taken.
void SetLeaseTime(std::chrono::milliseconds lease);
[[nodiscard]] std::chrono::milliseconds LeaseTime();

struct ReqLimit {
  std::string Key;        // "reqLimit_velmora_<route id>"
  std::int64_t Size = 0;  // 0 or less: the route has no slots

  // The limiter of the route with the given id and pool size.
  [[nodiscard]] static ReqLimit ForRoute(std::int64_t id, std::int64_t size);

  // Records Size and makes the list afresh: Size elements "1" less one per
  // lease still live (expired leases are dropped first), in one script. Of
  // no slots (Size <= 0): the list and its leases are deleted, and the
  // recorded 0 is kept a week, long after every request that held a slot of
  // the list has ended.
  [[nodiscard]] boost::asio::awaitable<void> Init() const;
  // Init of every limiter, in the given order (of two with the same Key the
  // later decides), all sent together, on an I/O context of its own; returns
  // when done. For start-up, before the I/O threads run.
  static void InitAll(const std::vector<std::shared_ptr<const ReqLimit>>& limits);
  // Takes one slot under the new lease `lease` (pops the head element and
  // writes the lease, in one script). True when refused: Size <= 0 (no
  // command sent), no element, a failed command, or an element whose integer
  // value is <= 0 (that element is consumed all the same, and its lease
  // removed). A take that failed at its deadline but that the server still
  // carries out later is given back at once.
  [[nodiscard]] boost::asio::awaitable<bool> Limit(std::string lease) const;
  // Gives back the slot held under `lease`: removes the lease and, when it
  // was there, appends one element while list plus leases is below the
  // recorded size (nothing when none is recorded), in one script. True when
  // Redis carried it out, false after the line "reqlimit-UnLimitError <error>".
  [[nodiscard]] boost::asio::awaitable<bool> UnLimit(std::string lease) const;
  // True when the list is empty (Size > 0), false for Size <= 0.
  [[nodiscard]] boost::asio::awaitable<bool> IsLimit() const;
  // Deletes the list.
  [[nodiscard]] boost::asio::awaitable<void> Clear() const;
};

// A new lease name, unique across processes and hosts.
[[nodiscard]] std::string NewLease();

// A slot this process holds under a lease. While held, its lease is renewed
// every third of LeaseTime() together with every other lease held on the
// same I/O context (one script per list and period). After a switch of the
// Redis master (zxbase::redis::MasterSwitches), that renewal also gives back
// again, on the new master, the slots returned on that context within the
// last LeaseTime(): a return the old master did not pass on comes back. Return() gives it back;
// a return Redis did not carry out is retried in the background with
// back-off until it goes through or the lease has lapsed (the reaper returns
// it then). A HeldSlot destroyed without Return() returns it in the
// background. Use it on one I/O context.
class HeldSlot {
 public:
  // Takes a slot of `limit` (ReqLimit::Limit); nothing when refused or
  // without a limiter.
  [[nodiscard]] static boost::asio::awaitable<std::optional<HeldSlot>> Take(std::shared_ptr<const ReqLimit> limit);

  HeldSlot(HeldSlot&& other) noexcept;
  HeldSlot& operator=(HeldSlot&&) = delete;
  HeldSlot(const HeldSlot&) = delete;
  ~HeldSlot();

  // Gives the slot back, once; completes after the first try.
  [[nodiscard]] boost::asio::awaitable<void> Return();

 private:
  HeldSlot(std::shared_ptr<const ReqLimit> limit, std::string lease, boost::asio::any_io_executor ex);

  std::shared_ptr<const ReqLimit> limit_;  // null once returned
  std::string lease_;
  boost::asio::any_io_executor ex_;
};

// Brings every list to its limiter's Size, recording it: the list becomes
// Size less the live leases (free elements added or removed from the head),
// so applying the same sizes again (another process reloading the same
// table) changes nothing, and slots held beyond a smaller size are dropped as
// they come back. Size <= 0 deletes the list and its leases (a removed route
// is resized to 0). Of two limiters with one Key the later decides. True
// when Redis took every script (failures are logged as
// "reqlimit-ResizeError <error>"). Blocking; never on an I/O thread.
[[nodiscard]] bool ResizeAll(const std::vector<std::shared_ptr<const ReqLimit>>& limits);

// What TendAll did to one list.
struct Tended {
  std::shared_ptr<const ReqLimit> limit;
  bool filled = false;       // no size was recorded: slots made afresh as Init does
  std::int64_t reaped = 0;   // expired leases removed, their slots given back
};

// Tends every list: one with no recorded size (Redis lost its data) is made
// afresh as Init does; otherwise expired leases are removed and the list is
// brought to its recorded size less the live leases (never above). Safe to
// run from several processes at once. Nothing when Redis did not take every
// script (failures are logged as "reqlimit-TendError <error>"); the others
// took effect. Blocking; never on an I/O thread.
[[nodiscard]] std::optional<std::vector<Tended>> TendAll(const std::vector<std::shared_ptr<const ReqLimit>>& limits);

// Runs `reap` on a thread of its own every third of LeaseTime(), in the one
// process of all those sharing the Redis server that holds the lock
// "reqLimit_velmora_reaper" (taken with an expiry of one period).
class Reaper {
 public:
  explicit Reaper(std::function<void()> reap);
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace util
