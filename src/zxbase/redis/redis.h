#pragma once
// Named Redis pools and the list and key commands the gateway uses, as
// awaitables for coroutines: no call blocks and none hands work to another
// thread. Each I/O context keeps one connection per pool, opened on first use,
// and pipelines the commands of all its coroutines on it (replies come back in
// order). Start-up runs the same commands on an I/O context of its own.
//
//   zxbase::redis::InitRedisBySize("other=127.0.0.1:6379", std::chrono::seconds(240), std::chrono::seconds(2));
//   bool pushed = co_await zxbase::redis::RPUSH("other", "reqLimit_velmora_7", {zxbase::Value{int64_t{1}}});
//   zxbase::Value slot = co_await zxbase::redis::LPOP("other", "reqLimit_velmora_7");  // 1.0
//   int64_t free = co_await zxbase::redis::LLEN("other", "reqLimit_velmora_7");
//
// No command throws: a failure writes a plain log line "<tag> <error>",
// counts in gateway_store_errors_total{store="redis"} (platform/metrics) and
// gives the command's failure value (false, nothing, 0, null). Every command
// has its pool's deadline, counted from the moment it is issued (connecting
// included): a command without a reply by then fails with an error naming the
// store, the address and the deadline, and so do the other commands in flight
// on its connection; the next command opens a new connection. The old one is
// kept a while (30 s at most) only to read what the server answers late, and
// then closed. Nothing is retried. A connection unused for longer than the pool's idle time-out is
// replaced before the next command, and one unused for a second is first
// checked for a close by the server. Since the commands of a context share one
// connection, none waits for a free connection and none is refused for want of
// one.
//
// A pool may take its master from Redis Sentinels instead of a fixed
// address (InitRedisBySize's `sentinels`). A connection of such a pool asks
// the Sentinels in turn, each within a short deadline, for the master's
// address (SENTINEL get-master-addr-by-name), connects and checks with ROLE
// that the server is a master; when no Sentinel names one, or the server
// named is not (yet) a master, it backs off and asks again, all within the
// deadline of the commands waiting for it. A connection that is lost, that
// gets a reply containing READONLY (a script's error included) or whose
// master a SentinelWatch heard switch takes no more commands: the next
// command resolves the master anew.
//
// List elements are JSON texts: RPUSH stores the JSON encoding of its values,
// LPOP decodes the element (numbers as double, null as no value, a JSON list
// or object as its JSON text).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <atomic>
#include <map>

#include <boost/asio/awaitable.hpp>

#include "zxbase/common/value.h"

struct redisReply;

namespace zxbase::redis {

// The tags of the four list and key commands' failure lines.
inline constexpr std::string_view kDelTag = "redisutil-DELError";
inline constexpr std::string_view kLPopTag = "redisutil-LPopError";
inline constexpr std::string_view kRPushTag = "redisutil-RPUSHError";
inline constexpr std::string_view kLLenTag = "redisutil-LLENError";

// Where a pool finds its master: the name the Sentinels monitor it under
// and the Sentinels' addresses (host:port), asked in this order.
struct Sentinels {
  std::string master;
  std::vector<std::string> addresses;
};

// One entry of the registry: the server its connections dial, or the
// Sentinels that name it, and their timings. Immutable but for the count of
// master switches heard of.
class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  // `address` is host:port, or nothing for an entry that names none;
  // `sentinels`, when given, name the server instead.
  // idleTimeout <= 0 keeps an unused connection however long it waits;
  // deadline <= 0 lets a command wait for its reply without end.
  Pool(std::optional<std::string> address, Clock::duration idleTimeout, Clock::duration deadline,
       std::optional<Sentinels> sentinels = std::nullopt)
      : address_(std::move(address)), sentinels_(std::move(sentinels)), idleTimeout_(idleTimeout),
        deadline_(deadline) {}

  const std::optional<std::string>& Address() const { return address_; }
  const std::optional<Sentinels>& SentinelsOf() const { return sentinels_; }
  Clock::duration IdleTimeout() const { return idleTimeout_; }
  Clock::duration Deadline() const { return deadline_; }

  // Master switches heard of (SentinelWatch): a connection made before the
  // last one takes no more commands.
  std::uint64_t Switches() const { return switches_.load(); }
  void NoteSwitch() { ++switches_; }

 private:
  const std::optional<std::string> address_;
  const std::optional<Sentinels> sentinels_;
  const Clock::duration idleTimeout_;
  const Clock::duration deadline_;
  std::atomic<std::uint64_t> switches_{0};
};

using SentinelMap = std::map<std::string, Sentinels, std::less<>>;

// Rebuilds the registry RedisPool from the pool list text: entries split at
// ",", each entry split at "=" into name and address (anything after a second
// "=" ignored), nothing trimmed; a later entry replaces an earlier one of the
// same name. Each pool of `sentinels` takes its master from its Sentinels,
// whatever address the text gives it. No connection is opened. Called at
// start-up; the registry is only read afterwards.
void InitRedisBySize(std::string_view pools, std::chrono::seconds idleTimeout, std::chrono::milliseconds deadline,
                     const SentinelMap& sentinels = {});

// The master that the Sentinels of the named pool name now: asks each in
// turn within a short deadline, and gives the first address named, or
// nothing and why not (one reason per Sentinel, or the pool has none).
// Nothing is connected to the master.
[[nodiscard]] boost::asio::awaitable<std::pair<std::optional<std::string>, std::string>> FindMaster(
    std::string_view pool);

// The master switches heard of for the named pool (SentinelWatch); 0 for a
// pool without Sentinels or missing from the registry.
[[nodiscard]] std::uint64_t MasterSwitches(std::string_view pool);

// Subscribes to "+switch-master" on the Sentinels of every pool that has
// them (one Sentinel at a time, the next when it fails) on a thread of its
// own, from construction to destruction. When a pool's master switches, its
// connections take no more commands, so that no command goes on to the old
// master while the Sentinels turn it into a replica. Only a speed-up:
// without it, connections move on loss or READONLY.
class SentinelWatch {
 public:
  SentinelWatch();
  ~SentinelWatch();
  SentinelWatch(const SentinelWatch&) = delete;
  SentinelWatch& operator=(const SentinelWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The registry's pool of this name, or null.
std::shared_ptr<Pool> FindPool(std::string_view name);

struct ReplyFree {
  void operator()(redisReply* r) const;
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Any command on the named pool: the reply, or null after the plain log line
// "<tag> <error>" (a pool missing from the registry, a failed connection, a
// transport failure, a deadline passed or an error reply). When the command
// failed at its deadline and the server still carries it out and answers (a
// paused server resuming), that reply goes to `late`, if given, on the
// connection's strand of the caller's I/O context.
boost::asio::awaitable<Reply> Command(std::string_view pool, std::string_view tag, std::vector<std::string> args,
                                      std::function<void(Reply)> late = nullptr);

// A command and the tag of its failure line.
struct Tagged {
  std::string_view tag;
  std::vector<std::string> args;
};

// Several commands sent together, in order, on the named pool's connection:
// one reply per command, each null after its failure line as for Command. A
// pool missing from the registry writes the guard's lines once and fails all.
boost::asio::awaitable<std::vector<Reply>> Commands(std::string_view pool, std::vector<Tagged> commands);

// What LPOP makes of a reply: a bulk reply decoded from JSON (a decoding
// failure is logged and gives no value); no value for anything else, null
// included.
Value ListElement(const redisReply* reply);

// The decoding of one list element's bytes (element.cpp): its JSON decoded as
// a row value (zxbase/common/json_value.h) except that every number becomes a
// double. Nothing when the bytes are not JSON; `error` then says why.
[[nodiscard]] std::optional<Value> DecodeListElement(std::string_view bytes, std::string& error);

// The JSON text RPUSH stores for a value (a NaN or infinity, which JSON cannot
// hold, gives the empty text).
std::string ListText(const Value& value);

// The four commands. A pool missing from the registry is caught by the guard:
// its lines are the description and one line per frame of the calling stack;
// the command gives its failure value.
//
// DEL keys (each key sent as its text). True on success whatever was removed.
boost::asio::awaitable<bool> Del(std::string_view pool, std::vector<Value> keys);
// LPOP key: the decoded element, or no value for an empty or missing list
// and on failure.
boost::asio::awaitable<Value> LPOP(std::string_view pool, std::string_view key);
// RPUSH key with the JSON encoding of each value, in one command. True on
// success.
boost::asio::awaitable<bool> RPUSH(std::string_view pool, std::string_view key, std::vector<Value> values);
// LLEN key; 0 on failure or a reply that is not an integer.
boost::asio::awaitable<std::int64_t> LLEN(std::string_view pool, std::string_view key);

}  // namespace zxbase::redis
