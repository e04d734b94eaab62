/*
 * Runs Redis commands on named pools and turns their replies into values, giving null, false, 0 or
 * an empty Value on failure. Each command looks its pool up in a registry that InitRedisBySize
 * replaces as a whole, so until that has run every name counts as missing. send() then encodes a
 * batch, hands it to detail::Send in one piece and logs each failed command under its own tag.
 * DEL, LPOP, RPUSH and LLEN go through guarded(), which also catches exceptions and logs them with
 * a stack. List elements are written as JSON and read back through DecodeListElement.
 */
#include "zxbase/redis/redis.h"

#include <execinfo.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "platform/metrics/metrics.h"
#include "zxbase/redis/internal.h"
#include "zxlog/plainlog.h"

namespace zxbase::redis {
namespace {

namespace asio = boost::asio;

// The guard's lines for a failure no command expects (such as a pool name
// missing from the registry): the description, then one "%v,%v\n" line per
// frame of the calling stack, innermost first. Without debug information the
// frame's file is the object file with function and offset, and its line 0.
void logUnexpected(const std::string& what) {
  std::vector<void*> frames(64);
  // backtrace() returns how many frames it filled in, at most the 64 offered; a deeper stack loses
  // its outermost ones.
  frames.resize(static_cast<std::size_t>(backtrace(frames.data(), static_cast<int>(frames.size()))));
  zxlog::PlainLine(what);
  // One allocation holds the array and its strings, so a single free() releases both; when it
  // fails, each frame is logged as "?".
  char** symbols = backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    zxlog::PlainLine(std::string(symbols != nullptr ? symbols[i] : "?") + ",0\n");
  }
  std::free(symbols);
}

std::string missingPool(std::string_view name) { return "redis pool \"" + std::string(name) + "\" is not configured"; }

using Registry = std::map<std::string, std::shared_ptr<Pool>, std::less<>>;
// Readers load a snapshot that is never modified after it is published, so lookups take no part in
// building a new registry.
std::atomic<std::shared_ptr<const Registry>> registry{std::make_shared<const Registry>()};

}  // namespace

namespace detail {

void Encode(const std::vector<std::string>& args, std::string& out) {
  // These point into `args`, and the lengths travel separately, so an argument may hold zero
  // bytes. {"LLEN", "k"} becomes "*2\r\n$4\r\nLLEN\r\n$1\r\nk\r\n".
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* raw = nullptr;
  const int n = redisFormatCommandArgv(&raw, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0) throw std::bad_alloc();
  out.append(raw, static_cast<std::size_t>(n));
  redisFreeCommand(raw);
}

}  // namespace detail

namespace {

// Sends the commands on `pool` and gives one reply per command: null for a
// failed one, after its line "<tag> <error>".
asio::awaitable<std::vector<Reply>> send(std::shared_ptr<Pool> pool, const std::vector<Tagged>& commands,
                                         detail::Late late = {}) {
  std::string encoded;
  for (const Tagged& c : commands) detail::Encode(c.args, encoded);
  auto [replies, error] = co_await detail::Send(std::move(pool), std::move(encoded), commands.size(), std::move(late));
  // When the whole batch failed, `replies` arrives empty; padding it with nulls keeps one slot per
  // command. Three commands on a broken connection thus give three nulls and three log lines with
  // the same text.
  replies.resize(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::string why = error;
    if (replies[i] && replies[i]->type == REDIS_REPLY_ERROR) {
      // Copied before the reset, which frees the reply that owns the text. An error reply fails
      // its own command only; the others in the batch keep their replies.
      why.assign(replies[i]->str, replies[i]->len);
      replies[i].reset();
    }
    if (!replies[i]) {
      zxlog::PlainLine(std::string(commands[i].tag) + " " + why);
      platform::metrics::CountStoreError("redis");
    }
  }
  co_return std::move(replies);
}

// One of the four commands: a pool missing from the registry is caught by
// the guard, which logs it with the calling stack; null then, as for a
// failed command.
asio::awaitable<Reply> guarded(std::string_view poolName, std::string_view tag, std::vector<std::string> args) {
  std::shared_ptr<Pool> pool = FindPool(poolName);
  if (!pool) {
    logUnexpected(missingPool(poolName));
    co_return nullptr;
  }
  std::vector<Tagged> commands;
  commands.push_back({tag, std::move(args)});
  std::string unexpected;
  try {
    // send() returns as many replies as it was given commands, so front() exists for this batch of
    // one.
    std::vector<Reply> replies = co_await send(std::move(pool), commands);
    co_return std::move(replies.front());
  } catch (const std::exception& e) {
    unexpected = e.what();
  }
  logUnexpected(unexpected);
  co_return nullptr;
}

// The text RPUSH stores for a value. Strings are quoted and escaped, so the string "5" comes back
// from LPOP as a string, while the integer 5 comes back as the double 5.
std::string toJson(const Value& v) {
  struct Encode {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(float f) const { return std::isfinite(f) ? ToText(f) : ""; }
    std::string operator()(double d) const { return std::isfinite(d) ? ToText(d) : ""; }
    std::string operator()(const std::string& s) const {
      return boost::json::serialize(boost::json::string_view(s));
    }
  };
  return std::visit(Encode{}, v);
}

}  // namespace

// Fills a new registry from "name=address" entries separated by commas, then publishes it.
// "a=h:1=x,b" gives pool "a" at "h:1", the text from the second '=' on being ignored, and pool "b"
// with no address. Of entries with the same name the last one stays.
void InitRedisBySize(std::string_view pools, std::chrono::seconds idleTimeout, std::chrono::milliseconds deadline,
                     const SentinelMap& sentinels) {
  auto fresh = std::make_shared<Registry>();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = pools.find(',', start);
    std::string_view entry = pools.substr(start, comma == std::string_view::npos ? pools.npos : comma - start);
    const std::size_t eq = entry.find('=');
    std::optional<std::string> address;
    if (eq != std::string_view::npos) {
      std::string_view rest = entry.substr(eq + 1);
      address = std::string(rest.substr(0, rest.find('=')));
    }
    (*fresh)[std::string(entry.substr(0, eq))] = std::make_shared<Pool>(std::move(address), idleTimeout, deadline);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Added after the plain entries, so a Sentinel entry replaces a plain pool of the same name.
  for (const auto& [name, entry] : sentinels) {
    (*fresh)[name] = std::make_shared<Pool>(std::nullopt, idleTimeout, deadline, entry);
  }
  // Commands under way hold their old pool by shared_ptr and finish on it; later lookups get the
  // new one.
  registry.store(std::move(fresh));
}

std::shared_ptr<Pool> FindPool(std::string_view name) {
  std::shared_ptr<const Registry> pools = registry.load();
  auto it = pools->find(name);
  return it == pools->end() ? nullptr : it->second;
}

std::uint64_t MasterSwitches(std::string_view name) {
  std::shared_ptr<Pool> pool = FindPool(name);
  return pool ? pool->Switches() : 0;
}

void ReplyFree::operator()(redisReply* r) const { freeReplyObject(r); }

// A missing pool costs one tagged line here, without the stack that guarded() logs, and exceptions
// from send() reach the caller. `tag` is kept as a view, so its text must outlive the coroutine.
asio::awaitable<Reply> Command(std::string_view poolName, std::string_view tag, std::vector<std::string> args,
                               std::function<void(Reply)> late) {
  std::shared_ptr<Pool> pool = FindPool(poolName);
  if (!pool) {
    zxlog::PlainLine(std::string(tag) + " " + missingPool(poolName));
    co_return nullptr;
  }
  std::vector<Tagged> commands;
  commands.push_back({tag, std::move(args)});
  detail::Late onLate;
  // Late replies bypass send(), so `late` may be handed an error reply, which nothing has logged.
  if (late) onLate = [late = std::move(late)](std::vector<Reply> replies) { late(std::move(replies.front())); };
  std::vector<Reply> replies = co_await send(std::move(pool), commands, std::move(onLate));
  co_return std::move(replies.front());
}

asio::awaitable<std::vector<Reply>> Commands(std::string_view poolName, std::vector<Tagged> commands) {
  std::shared_ptr<Pool> pool = FindPool(poolName);
  if (!pool) {
    logUnexpected(missingPool(poolName));
    // One null per command, so callers may index the result by command even though only one
    // failure was logged.
    co_return std::vector<Reply>(commands.size());
  }
  co_return co_await send(std::move(pool), commands);
}

// A null reply (its failure already logged) and a nil one from an empty list both give an empty
// Value without a further line.
Value ListElement(const redisReply* reply) {
  if (reply == nullptr || reply->type != REDIS_REPLY_STRING) return {};
  std::string error;
  std::optional<Value> element = DecodeListElement(std::string_view(reply->str, reply->len), error);
  if (!element) {
    zxlog::PlainLine("redis list element is not JSON: " + error);
    return {};
  }
  return std::move(*element);
}

namespace detail {

std::vector<std::shared_ptr<Pool>> SentinelPools() {
  std::vector<std::shared_ptr<Pool>> pools;
  for (const auto& [name, pool] : *registry.load()) {
    if (pool->SentinelsOf()) pools.push_back(pool);
  }
  return pools;
}

bool SplitAddress(const std::optional<std::string>& address, std::string& host, int& port, std::string& error) {
  if (!address) {
    error = "missing address";
    return false;
  }
  // Searching from the right skips the colons inside an IPv6 host: "[::1]:6379" splits into "::1"
  // and 6379.
  const size_t colon = address->rfind(':');
  if (colon == std::string::npos) {
    error = "dial tcp " + *address + ": missing port in address";
    return false;
  }
  const std::string portText = address->substr(colon + 1);
  // The earlier tests keep std::stoi from throwing: it sees one to five digits, at most 99999.
  // "70000" gets that far and is then refused for its range.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(portText) > 65535) {
    error = "dial tcp " + *address + ": invalid port";
    return false;
  }
  host = address->substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = std::stoi(portText);
  return true;
}

void LogInitError(const std::optional<std::string>& address, const std::string& error) {
  zxlog::PlainLine("redis addr [" + address.value_or("") + "] init error:[" + error + "]");
}

}  // namespace detail

std::string ListText(const Value& value) { return toJson(value); }

// Keys are sent as plain text, not as JSON like list elements. True means the server accepted the
// command, even if none of the keys existed.
asio::awaitable<bool> Del(std::string_view pool, std::vector<Value> keys) {
  std::vector<std::string> args{"DEL"};
  for (const Value& k : keys) args.push_back(ToText(k));
  co_return co_await guarded(pool, kDelTag, std::move(args)) != nullptr;
}

asio::awaitable<Value> LPOP(std::string_view pool, std::string_view key) {
  std::vector<std::string> args{"LPOP", std::string(key)};
  Reply reply = co_await guarded(pool, kLPopTag, std::move(args));
  co_return ListElement(reply.get());
}

// All values go out in one command, in the order given, so they are appended together or not at
// all.
asio::awaitable<bool> RPUSH(std::string_view pool, std::string_view key, std::vector<Value> values) {
  std::vector<std::string> args{"RPUSH", std::string(key)};
  for (const Value& v : values) args.push_back(toJson(v));
  co_return co_await guarded(pool, kRPushTag, std::move(args)) != nullptr;
}

// A failed command also gives 0, as an empty list does; only the log line tells them apart.
asio::awaitable<std::int64_t> LLEN(std::string_view pool, std::string_view key) {
  std::vector<std::string> args{"LLEN", std::string(key)};
  Reply reply = co_await guarded(pool, kLLenTag, std::move(args));
  co_return reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
}

}  // namespace zxbase::redis
