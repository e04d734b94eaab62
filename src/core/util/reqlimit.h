#pragma once
// Per-route admission limiter: a route's free slots are the elements of one
// Redis list (pool "other") shared by every gateway process that uses that
// Redis. Each element is the text "1"; the list length is the number of free
// slots. Beside the list, "<Key>_size" records the size the list was last set
// to (by Init, ResizeAll or a refill); returns stop at that recorded size, so
// the list never exceeds the route's current size, also after a reload.
//
//   auto limit = std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(id, poolSize));
//   util::ReqLimit::InitAll({limit});                 // start-up: refill to Size
//   util::ResizeAll({limit});                         // reload: change by the difference
//   if (co_await limit->Limit()) { /* refused: 1003 */ }
//   ... forward ...
//   co_await limit->UnLimit();                        // give the slot back
//
// The operations are awaitables on the Redis layer (zxbase/redis/redis.h):
// nothing blocks, and every command has the pool's deadline. Redis failures
// are logged by the Redis layer and never thrown: Limit then refuses, UnLimit
// gives nothing back, IsLimit answers "no free slot". The ReqLimit must
// outlive each await.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace util {

struct ReqLimit {
  std::string Key;        // "reqLimit_velmora_<route id>"
  std::int64_t Size = 0;  // 0 or less: the route has no slots

  // The limiter of the route with the given id and pool size.
  [[nodiscard]] static ReqLimit ForRoute(std::int64_t id, std::int64_t size);

  // Deletes the list, then appends Size elements "1" (none when Size <= 0),
  // several per RPUSH, and records Size, all sent together. A recorded size
  // of 0 (Size <= 0) is kept a week: long enough for every request still
  // holding a slot of the list to have given it back (and been refused).
  [[nodiscard]] boost::asio::awaitable<void> Init() const;
  // Init of every limiter, in the given order (of two with the same Key the
  // later decides), all sent together, on an I/O context of its own; returns
  // when done. For start-up, before the I/O threads run.
  static void InitAll(const std::vector<std::shared_ptr<const ReqLimit>>& limits);
  // Takes one slot. True when refused: Size <= 0 (no command sent), no
  // element, a failed command, or an element whose integer value is <= 0
  // (that element is consumed all the same). A take that failed at its
  // deadline but that the server still carries out later gives its slot
  // back as UnLimit does.
  [[nodiscard]] boost::asio::awaitable<bool> Limit() const;
  // Gives one slot back, atomically only while the list is shorter than the
  // recorded size (Size when none is recorded). A failure is logged as
  // "reqlimit-UnLimitError <error>".
  [[nodiscard]] boost::asio::awaitable<void> UnLimit() const;
  // True when the list is empty (Size > 0), false for Size <= 0.
  [[nodiscard]] boost::asio::awaitable<bool> IsLimit() const;
  // Deletes the list.
  [[nodiscard]] boost::asio::awaitable<void> Clear() const;
};

// Brings every list to its limiter's Size by the difference from the size
// recorded for it, in one server-side script per list that also records the
// new size: applying the same sizes again (another gateway process reloading
// the same table) changes nothing. Growing appends the difference; shrinking
// removes up to the difference from the free elements, and the slots still
// held come back only up to the new size; Size <= 0 deletes the list (a
// removed route is resized to 0). A list with no recorded size is refilled as
// Init does. Of two limiters with one Key the later decides. True when Redis
// took every script (failures are logged as "reqlimit-ResizeError <error>");
// applying the same sizes again completes a partial run. Blocking; never on
// an I/O thread.
[[nodiscard]] bool ResizeAll(const std::vector<std::shared_ptr<const ReqLimit>>& limits);

// Refills every list in `limits` to its Size (ReqLimit::Init) once per run of
// the Redis server across all gateway processes: the process that sets the
// marker "reqLimit_velmora_filled_<runId>" first (SET NX) refills, the others
// skip. True when this process refilled. Blocking; never on an I/O thread.
[[nodiscard]] bool RefillForRun(std::string_view runId, const std::vector<std::shared_ptr<const ReqLimit>>& limits);

}  // namespace util
