#pragma once
// Per-route admission limiter: a route's free slots are the elements of one
// Redis list (pool "other") shared by every gateway process that uses that
// Redis. Each element is the text "1"; the list length is the number of free
// slots and never exceeds Size when slots are returned through UnLimit.
//
//   auto limit = std::make_shared<util::ReqLimit>(util::ReqLimit::ForRoute(id, poolSize));
//   limit->Init();                                    // start-up: refill to Size
//   if (co_await limit->LimitAsync()) { /* refused: 1003 */ }
//   ... forward ...
//   co_await limit->UnLimitAsync();                   // give the slot back
//
// The plain forms block on Redis; request coroutines use the ...Async forms,
// which send the same commands without blocking (zxbase/redis/async.h). Redis failures
// are logged by the Redis layer and never thrown: Limit then refuses, UnLimit
// gives nothing back, IsLimit answers "no free slot".

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace util {

struct ReqLimit {
  std::string Key;        // "reqLimit_velmora_<route id>"
  std::int64_t Size = 0;  // 0 or less: the route has no slots

  // The limiter of the route with the given id and pool size.
  [[nodiscard]] static ReqLimit ForRoute(std::int64_t id, std::int64_t size);

  // Deletes the list, then appends Size elements "1" (none when Size <= 0).
  void Init() const;
  // Takes one slot. Returns true when refused: Size <= 0 (no command sent), no
  // element, a failed command, or an element whose integer value is <= 0 (that
  // element is consumed all the same).
  [[nodiscard]] bool Limit() const;
  // Gives one slot back, atomically only while the list is shorter than Size.
  void UnLimit() const;
  // True when the list is empty (Size > 0), false for Size <= 0.
  [[nodiscard]] bool IsLimit() const;
  // Deletes the list.
  void Clear() const;

  // Limit and UnLimit for coroutines; the ReqLimit must outlive the await.
  [[nodiscard]] boost::asio::awaitable<bool> LimitAsync() const;
  [[nodiscard]] boost::asio::awaitable<void> UnLimitAsync() const;
};

}  // namespace util
