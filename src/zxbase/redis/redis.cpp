#include "zxbase/redis/redis.h"

#include <execinfo.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

#include <boost/json/serialize.hpp>

#include "zxbase/redis/internal.h"
#include "zxlog/plainlog.h"

namespace zxbase::redis {
namespace {

// The return addresses of the calling stack, innermost first.
std::vector<void*> currentFrames() {
  std::vector<void*> frames(64);
  frames.resize(static_cast<size_t>(backtrace(frames.data(), static_cast<int>(frames.size()))));
  return frames;
}

// A failure that no command expects (such as a pool name missing from the
// registry); carries the call stack of the place that raised it.
class UnexpectedFailure : public std::runtime_error {
 public:
  explicit UnexpectedFailure(const std::string& what)
      : std::runtime_error(what), frames(currentFrames()) {}
  std::vector<void*> frames;
};

// The guard's lines: the description, then one "%v,%v\n" line per frame,
// innermost first. Without debug information the frame's file is the object
// file with function and offset, and its line 0.
void logUnexpected(const char* what, const std::vector<void*>& frames) {
  zxlog::PlainLine(what);
  char** symbols = backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
  for (size_t i = 0; i < frames.size(); ++i) {
    zxlog::PlainLine(std::string(symbols != nullptr ? symbols[i] : "?") + ",0\n");
  }
  std::free(symbols);
}

// Runs one command body; an unexpected failure is logged by the guard and
// turns into the command's failure value.
template <class R, class F>
R guarded(R failure, F&& body) {
  try {
    return body();
  } catch (const UnexpectedFailure& e) {
    logUnexpected(e.what(), e.frames);
  } catch (const std::exception& e) {
    logUnexpected(e.what(), currentFrames());
  }
  return failure;
}

using Registry = std::map<std::string, std::shared_ptr<Pool>, std::less<>>;
std::atomic<std::shared_ptr<const Registry>> registry{std::make_shared<const Registry>()};

// Borrows a connection of `pool`, sends the command and returns the reply. On
// a borrow failure, a transport failure or an error reply, logs
// "<tag> <error>" and returns null.
Reply send(Pool& pool, std::string_view tag, std::span<const std::string> args) {
  std::string error;
  std::optional<Pool::Lease> conn = pool.Borrow(error);
  Reply reply;
  if (conn) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    reply.reset(static_cast<redisReply*>(
        redisCommandArgv(conn->get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!reply) {
      error = conn->get()->errstr;
      conn->MarkBroken();
    } else if (reply->type == REDIS_REPLY_ERROR) {
      error.assign(reply->str, reply->len);
      reply.reset();
    }
  }
  if (!reply) zxlog::PlainLine(std::string(tag) + " " + error);
  return reply;
}

// A command of the four: a pool name missing from the registry is an
// unexpected failure for the guard.
Reply run(std::string_view poolName, std::string_view tag, std::span<const std::string> args) {
  std::shared_ptr<Pool> pool = FindPool(poolName);  // keeps the pool alive during the lease
  if (!pool) throw UnexpectedFailure(detail::MissingPool(poolName));
  return send(*pool, tag, args);
}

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

Pool::Pool(std::optional<std::string> address, int64_t maxSize, int64_t maxIdle,
           Clock::duration idleTimeout)
    : address_(std::move(address)),
      maxSize_(maxSize),
      maxIdle_(maxIdle),
      idleTimeout_(idleTimeout) {}

Pool::~Pool() {
  for (const IdleConn& c : idle_) redisFree(c.ctx);
}

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), ctx_(std::exchange(other.ctx_, nullptr)), broken_(other.broken_) {}

Pool::Lease::~Lease() {
  if (ctx_ != nullptr) pool_->giveBack(ctx_, broken_);
}

std::optional<Pool::Lease> Pool::Borrow(std::string& error) {
  std::vector<IdleConn> expired;
  redisContext* ctx = nullptr;
  bool mayConnect = false;
  {
    std::lock_guard lock(mu_);
    if (idleTimeout_ > Clock::duration::zero()) {
      const Clock::time_point cutoff = Clock::now() - idleTimeout_;
      auto firstFresh = idle_.begin();
      while (firstFresh != idle_.end() && firstFresh->since < cutoff) ++firstFresh;
      expired.assign(idle_.begin(), firstFresh);
      idle_.erase(idle_.begin(), firstFresh);
      open_ -= expired.size();
    }
    if (!idle_.empty()) {
      ctx = idle_.back().ctx;
      idle_.pop_back();
    } else if (maxSize_ <= 0 || open_ < static_cast<size_t>(maxSize_)) {
      ++open_;
      mayConnect = true;
    }
  }
  for (const IdleConn& c : expired) redisFree(c.ctx);
  if (ctx != nullptr) return Lease(this, ctx);
  if (!mayConnect) {
    error = "redis: connection pool exhausted";
    return std::nullopt;
  }
  ctx = connect(error);
  if (ctx == nullptr) {
    std::lock_guard lock(mu_);
    --open_;
    return std::nullopt;
  }
  return Lease(this, ctx);
}

redisContext* Pool::connect(std::string& error) const {
  std::string host;
  int port = 0;
  redisContext* ctx = nullptr;
  if (detail::SplitAddress(address_, host, port, error)) {
    ctx = redisConnect(host.c_str(), port);
    if (ctx == nullptr) {
      error = "dial tcp " + *address_ + ": cannot allocate a connection";
    } else if (ctx->err != 0) {
      error = "dial tcp " + *address_ + ": " + ctx->errstr;
      redisFree(ctx);
      ctx = nullptr;
    }
  }
  if (ctx == nullptr) detail::LogInitError(address_, error);
  return ctx;
}

void Pool::giveBack(redisContext* ctx, bool broken) {
  std::vector<IdleConn> surplus;
  if (broken) {
    surplus.push_back({ctx, {}});
  } else {
    std::lock_guard lock(mu_);
    idle_.push_back({ctx, Clock::now()});
    const size_t keep = maxIdle_ > 0 ? static_cast<size_t>(maxIdle_) : 0;
    if (idle_.size() > keep) {
      const auto excess = static_cast<std::ptrdiff_t>(idle_.size() - keep);
      surplus.assign(idle_.begin(), idle_.begin() + excess);
      idle_.erase(idle_.begin(), idle_.begin() + excess);
    }
  }
  if (surplus.empty()) return;
  for (const IdleConn& c : surplus) redisFree(c.ctx);
  std::lock_guard lock(mu_);
  open_ -= surplus.size();
}

size_t Pool::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t Pool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void InitRedisBySize(std::string_view pools, int64_t maxSize, int64_t maxIdle,
                     int64_t timeoutSeconds) {
  auto fresh = std::make_shared<Registry>();
  const auto timeout = std::chrono::seconds(timeoutSeconds);
  size_t start = 0;
  while (true) {
    const size_t comma = pools.find(',', start);
    std::string_view entry =
        pools.substr(start, comma == std::string_view::npos ? pools.npos : comma - start);
    const size_t eq = entry.find('=');
    std::optional<std::string> address;
    if (eq != std::string_view::npos) {
      std::string_view rest = entry.substr(eq + 1);
      address = std::string(rest.substr(0, rest.find('=')));
    }
    (*fresh)[std::string(entry.substr(0, eq))] =
        std::make_shared<Pool>(std::move(address), maxSize, maxIdle, timeout);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  registry.store(std::move(fresh));
}

std::shared_ptr<Pool> FindPool(std::string_view name) {
  std::shared_ptr<const Registry> pools = registry.load();
  auto it = pools->find(name);
  return it == pools->end() ? nullptr : it->second;
}

void ReplyFree::operator()(redisReply* r) const { freeReplyObject(r); }

Reply Command(std::string_view poolName, std::string_view tag, std::span<const std::string> args) {
  std::shared_ptr<Pool> pool = FindPool(poolName);
  if (!pool) {
    zxlog::PlainLine(std::string(tag) + " " + detail::MissingPool(poolName));
    return nullptr;
  }
  return send(*pool, tag, args);
}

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

bool SplitAddress(const std::optional<std::string>& address, std::string& host, int& port, std::string& error) {
  if (!address) {
    error = "missing address";
    return false;
  }
  const size_t colon = address->rfind(':');
  if (colon == std::string::npos) {
    error = "dial tcp " + *address + ": missing port in address";
    return false;
  }
  const std::string portText = address->substr(colon + 1);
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

std::string MissingPool(std::string_view name) { return "redis pool \"" + std::string(name) + "\" is not configured"; }

void LogUnexpected(const std::string& what) { logUnexpected(what.c_str(), currentFrames()); }

}  // namespace detail

bool Del(std::string_view pool, std::span<const Value> keys) {
  return guarded(false, [&] {
    std::vector<std::string> args{"DEL"};
    for (const Value& k : keys) args.push_back(ToText(k));
    return run(pool, "redisutil-DELError", args) != nullptr;
  });
}

Value LPOP(std::string_view pool, std::string_view key) {
  return guarded(Value{}, [&]() -> Value {
    const std::string args[] = {"LPOP", std::string(key)};
    return ListElement(run(pool, "redisutil-LPopError", args).get());
  });
}

bool RPUSH(std::string_view pool, std::string_view key, const Value& value) {
  return guarded(false, [&] {
    const std::string args[] = {"RPUSH", std::string(key), toJson(value)};
    return run(pool, "redisutil-RPUSHError", args) != nullptr;
  });
}

int64_t LLEN(std::string_view pool, std::string_view key) {
  return guarded(int64_t{0}, [&]() -> int64_t {
    const std::string args[] = {"LLEN", std::string(key)};
    Reply reply = run(pool, "redisutil-LLENError", args);
    if (!reply || reply->type != REDIS_REPLY_INTEGER) return 0;
    return reply->integer;
  });
}

}  // namespace zxbase::redis
