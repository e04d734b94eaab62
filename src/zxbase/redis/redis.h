#pragma once
// Named Redis connection pools and the list and key commands the gateway
// uses. Every command borrows a connection from the named pool, sends one
// command, gives the connection back and never throws: a failure writes a
// plain log line and returns the command's failure value (false, nothing, 0).
// The calls block; request coroutines use the awaitable forms of
// zxbase/redis/async.h instead.
//
//   zxbase::redis::InitRedisBySize("other=127.0.0.1:6379", 80, 10, 240);
//   zxbase::redis::RPUSH("other", "reqLimit_velmora_7", zxbase::Value{int64_t{1}});
//   zxbase::Value slot = zxbase::redis::LPOP("other", "reqLimit_velmora_7");  // 1.0
//   int64_t free = zxbase::redis::LLEN("other", "reqLimit_velmora_7");
//
// List elements are JSON texts: RPUSH stores the JSON encoding of its value,
// LPOP decodes the element (numbers as double, null as no value, a JSON list
// or object as its JSON text).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zxbase/common/value.h"

struct redisContext;
struct redisReply;

namespace zxbase::redis {

// A pool of connections to one server. Borrowing never waits: with maxSize
// connections open (idle ones included) it fails at once. Safe for
// concurrent use.
class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  // `address` is host:port, or nothing for an entry that names none. maxSize
  // <= 0 sets no limit on open connections; idleTimeout <= 0 keeps idle
  // connections however long they wait.
  Pool(std::optional<std::string> address, int64_t maxSize, int64_t maxIdle,
       Clock::duration idleTimeout);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // A borrowed connection; goes back to its pool when destroyed (closed
  // instead when MarkBroken was called). Must not outlive its pool.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    redisContext* get() const { return ctx_; }
    // The connection met a network error and must not be reused.
    void MarkBroken() { broken_ = true; }

   private:
    friend class Pool;
    Lease(Pool* pool, redisContext* ctx) : pool_(pool), ctx_(ctx) {}
    Pool* pool_;
    redisContext* ctx_;
    bool broken_ = false;
  };

  // Closes idle connections past the idle time-out, then lends the most
  // recently returned idle connection, else connects anew (logging
  // "redis addr [%s] init error:[%v]" on failure), else fails with the
  // pool-exhausted error. On failure `error` holds the reason.
  [[nodiscard]] std::optional<Lease> Borrow(std::string& error);

  // The address its connections dial; nothing for an entry without one.
  const std::optional<std::string>& Address() const { return address_; }
  // How long a connection may stay idle before it is closed (<= 0: forever).
  Clock::duration IdleTimeout() const { return idleTimeout_; }
  // Connections open (lent and idle), and idle ones.
  size_t Open() const;
  size_t Idle() const;

 private:
  struct IdleConn {
    redisContext* ctx;
    Clock::time_point since;
  };
  void giveBack(redisContext* ctx, bool broken);
  redisContext* connect(std::string& error) const;

  const std::optional<std::string> address_;
  const int64_t maxSize_;
  const int64_t maxIdle_;
  const Clock::duration idleTimeout_;
  mutable std::mutex mu_;
  size_t open_ = 0;
  std::vector<IdleConn> idle_;  // least recently returned first
};

// Rebuilds the registry RedisPool from the pool list text: entries split at
// ",", each entry split at "=" into name and address (anything after a second
// "=" ignored), nothing trimmed; a later entry replaces an earlier one of the
// same name. No connection is opened. Called at start-up; the registry is
// only read afterwards.
void InitRedisBySize(std::string_view pools, int64_t maxSize, int64_t maxIdle,
                     int64_t timeoutSeconds);

// The registry's pool of this name, or null.
std::shared_ptr<Pool> FindPool(std::string_view name);

struct ReplyFree {
  void operator()(redisReply* r) const;
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Any command on the named pool: the reply, or null after the plain log line
// "<tag> <error>" (a pool missing from the registry, a failed borrow, a
// transport failure or an error reply).
Reply Command(std::string_view pool, std::string_view tag, std::span<const std::string> args);

// What LPOP makes of a reply: a bulk reply decoded from JSON (a decoding
// failure is logged and gives no value); no value for anything else, null
// included.
Value ListElement(const redisReply* reply);

// The decoding of one list element's bytes (element.cpp): its JSON decoded as
// a row value (zxbase/common/json_value.h) except that every number becomes a
// double. Nothing when the bytes are not JSON; `error` then says why.
[[nodiscard]] std::optional<Value> DecodeListElement(std::string_view bytes, std::string& error);

// DEL keys (each key sent as its text). True on success whatever was removed.
bool Del(std::string_view pool, std::span<const Value> keys);
// LPOP key: the decoded element, or no value for an empty or missing list
// and on failure.
Value LPOP(std::string_view pool, std::string_view key);
// RPUSH key with the JSON encoding of `value` (a NaN or infinity, which JSON
// cannot hold, is pushed as an empty element). True on success.
bool RPUSH(std::string_view pool, std::string_view key, const Value& value);
// LLEN key; 0 on failure or a reply that is not an integer.
int64_t LLEN(std::string_view pool, std::string_view key);

}  // namespace zxbase::redis
