/*
 * Shares a bounded number of MariaDB connections among coroutines on several I/O contexts. Acquire
 * asks take for an idle connection or a free place to open one; failing both, it queues a Waiter,
 * whose handler giveBack, closed or expire completes with a Grant. A Lease hands its connection
 * back through giveBack when it is destroyed. The pool's mu_ guards the idle list, the queue and
 * the open count, while handlers are posted and connections dropped after it is let go. An idle
 * connection stays bound to the context that last used it until another takes it over or that
 * context ends.
 */
#include "zxbase/mysql/pool.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/reactor/reactor.h"

namespace zxbase::mysql::detail {

namespace asio = boost::asio;

// Returns an empty text on success, else the error. Parts the address leaves out keep their value
// in `s`: ":3307" sets only the port. "[::1]:3307" gives host "::1" and port 3307; an IPv6 address
// needs the brackets, since otherwise its last colon is taken for the port's.
std::string ParseAddress(std::string_view address, Settings& s) {
  if (address.empty()) return {};
  std::string_view host = address;
  std::string_view port;
  if (address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos ||
        (close + 1 < address.size() && address[close + 1] != ':')) {
      return "invalid address \"" + std::string(address) + "\"";
    }
    host = address.substr(1, close - 1);
    if (close + 1 < address.size()) port = address.substr(close + 2);
  } else if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (!host.empty()) s.host = host;
  if (!port.empty()) {
    unsigned p = 0;
    auto res = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be digits: from "33x" from_chars reads 33 and stops at the "x", so the
    // end pointer check refuses it.
    if (res.ec != std::errc() || res.ptr != port.data() + port.size() || p == 0 || p > 65535) {
      return "invalid address \"" + std::string(address) + "\": bad port";
    }
    s.port = p;
  }
  return {};
}

// The client library numbers its own errors from 2000 to 2999; other codes come from the server.
bool ClientError(unsigned code) { return code >= 2000 && code < 3000; }

// Server errors carry their SQLSTATE, as in "Error 1213 (40001): ...", client errors do not.
// `message` must not be null.
std::string ErrorText(unsigned code, const char* sqlstate, const char* message) {
  std::string out = "Error " + std::to_string(code);
  if (!ClientError(code) && sqlstate != nullptr && *sqlstate != '\0') {
    out += " (";
    out += sqlstate;
    out += ")";
  }
  out += ": ";
  out += message;
  return out;
}

// Zero units are left out: 90500 ms gives "1m30s500ms", 3600000 ms just "1h".
std::string DurationText(std::chrono::milliseconds d) {
  std::int64_t ms = d.count();
  if (ms <= 0) return "0s";
  std::string out;
  if (ms >= 3'600'000) out += std::to_string(ms / 3'600'000) + "h", ms %= 3'600'000;
  if (ms >= 60'000) out += std::to_string(ms / 60'000) + "m", ms %= 60'000;
  if (ms >= 1000 && ms % 1000 == 0) return out + std::to_string(ms / 1000) + "s";
  if (ms >= 1000) out += std::to_string(ms / 1000) + "s", ms %= 1000;
  if (ms > 0) out += std::to_string(ms) + "ms";
  return out;
}

// Carries one of three answers: a connection, a place already counted in open_ in which the
// receiver must open one (`open`), or a missed deadline.
struct Pool::Grant {
  std::shared_ptr<Connection> conn;
  bool open = false;
  bool timedOut = false;
};

// Whoever removes a waiter from waiters_ under the lock is the only one to use its handler, so it
// is completed at most once.
struct Pool::Waiter {
  std::shared_ptr<Binding> binding;
  asio::any_io_executor ex;
  // Emplaced, never assigned: the move assignment of Boost 1.81's
  // any_completion_handler recurses without end.
  std::optional<asio::any_completion_handler<void(Grant)>> handler;
};

// The pools one I/O context has used. When the context shuts down, their
// connections let go of its reactor and its waiting callers are dropped.
class ContextPools final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // The context's socket service is made first, so that it is shut down
  // after this one: letting go of a socket (Unbind) deregisters it there,
  // and no connection may still be bound to the context, for another thread
  // to let go of, while that service shuts down.
  explicit ContextPools(asio::execution_context& ctx)
      : service(ctx), binding_(std::make_shared<Binding>()) {
    platform::WatchSocketsFirst(ctx);
  }

  std::shared_ptr<Binding> Register(const std::shared_ptr<Pool>& pool) {
    std::lock_guard lock(mu_);
    // The key is a bare address, so a new pool may turn up where a dead one was; the expired slot
    // is then filled again.
    std::weak_ptr<Pool>& slot = pools_[pool.get()];
    if (slot.expired()) slot = pool;
    return binding_;
  }

 private:
  void shutdown() override {
    // Set before the pools are visited: a connection out on a lease is in no idle list, so
    // giveBack looks at this flag and unbinds it on return.
    binding_->ended = true;
    std::map<const Pool*, std::weak_ptr<Pool>> pools;
    {
      std::lock_guard lock(mu_);
      pools.swap(pools_);
    }
    for (auto& [key, weak] : pools) {
      if (auto pool = weak.lock()) pool->contextEnded(binding_);
    }
  }

  // Compared by pointer to tell contexts apart; connections and waiters share it.
  const std::shared_ptr<Binding> binding_;
  std::mutex mu_;
  std::map<const Pool*, std::weak_ptr<Pool>> pools_;
};

namespace {

// Resumes a waiting caller on its own executor, never inline.
void deliver(asio::any_io_executor ex, asio::any_completion_handler<void(Pool::Grant)> handler,
             Pool::Grant grant) {
  asio::post(ex, [handler = std::move(handler), grant = std::move(grant)]() mutable {
    std::move(handler)(std::move(grant));
  });
}

}  // namespace

// --- Lease ---

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before the new one is taken in.
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (conn_) pool_->giveBack(std::move(conn_));
}

// --- Pool ---

Pool::Pool(Settings settings, std::int64_t maxOpen, std::int64_t maxIdle, Clock::duration lifetime)
    : settings_(std::move(settings)),
      maxOpen_(maxOpen),
      maxIdle_(static_cast<std::size_t>(std::max<std::int64_t>(maxIdle, 0))),
      lifetime_(lifetime),
      address_(settings_.host.find(':') == std::string::npos
                   ? settings_.host + ":" + std::to_string(settings_.port)
                   : "[" + settings_.host + "]:" + std::to_string(settings_.port)) {}

Pool::~Pool() {
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
}

Deadline Pool::QueryDeadline() const {
  return {Clock::now() + settings_.queryTimeout, settings_.queryTimeout, "no answer"};
}

Deadline Pool::ConnectDeadline() const {
  return {Clock::now() + settings_.connectTimeout, settings_.connectTimeout, "no connection"};
}

std::string Pool::MissedText(const Deadline& d) const {
  return "mysql " + address_ + ": " + d.missed + " within " + DurationText(d.limit);
}

// Call with mu_ held, as dropped_ changes under it. A connection opened before the last DropIdle
// counts as expired however young it is.
bool Pool::expired(const Connection& conn) const {
  return conn.Opened() < dropped_ || Clock::now() - conn.Opened() >= lifetime_;
}

// Connections on lease are not touched here; expired() makes giveBack close them when they return.
void Pool::DropIdle() {
  std::vector<std::shared_ptr<Connection>> idle;  // closed after the lock is let go
  std::lock_guard lock(mu_);
  dropped_ = Clock::now();
  idle.swap(idle_);
}

// Call with mu_ held. Expired connections go to `toClose` and still count in open_ until closed()
// runs, so the caller must destroy them after unlocking.
bool Pool::take(const std::shared_ptr<Binding>& binding, Grant& grant,
                std::vector<std::shared_ptr<Connection>>& toClose) {
  if (!waiters_.empty()) return false;  // they came first
  while (!idle_.empty()) {
    // One of this context, most recently used first; else the most recent.
    auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                           [&](const auto& c) { return c->Bound() == binding; });
    // A reverse iterator's base() is one past its element: with idle A, B, C and a match on B,
    // base() is C and prev gives B.
    auto pick = it == idle_.rend() ? std::prev(idle_.end()) : std::prev(it.base());
    std::shared_ptr<Connection> conn = std::move(*pick);
    idle_.erase(pick);
    if (expired(*conn)) {
      toClose.push_back(std::move(conn));
      continue;
    }
    if (conn->Bound() != binding) conn->Unbind();  // taken over from another context
    grant.conn = std::move(conn);
    return true;
  }
  if (open_ < maxOpen_) {
    // The place is counted before the connection exists, so that concurrent callers cannot pass
    // maxOpen_ while it is being opened.
    ++open_;
    grant.open = true;
    return true;
  }
  return false;
}

asio::awaitable<Lease> Pool::Acquire(Deadline deadline, std::string& error) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const std::shared_ptr<Binding> binding =
      asio::use_service<ContextPools>(asio::query(ex, asio::execution::context))
          .Register(shared_from_this());
  for (;;) {
    Grant grant;
    bool ready = false;
    {
      std::vector<std::shared_ptr<Connection>> toClose;  // closed after the lock is let go
      std::lock_guard lock(mu_);
      ready = take(binding, grant, toClose);
    }
    if (!ready) {
      auto waiter = std::make_shared<Waiter>();
      waiter->binding = binding;
      waiter->ex = ex;
      asio::steady_timer timer(ex, deadline.at);
      timer.async_wait([self = shared_from_this(), waiter](boost::system::error_code ec) {
        if (!ec) self->expire(waiter);
      });
      auto initiation = [this, waiter](auto handler) {
        Grant now;
        std::vector<std::shared_ptr<Connection>> toClose;
        std::unique_lock lock(mu_);
        // Tried again under the lock that queues the waiter: a connection given back since the
        // first try found no waiter and went idle, and nobody would wake this caller for it.
        if (take(waiter->binding, now, toClose)) {
          lock.unlock();
          deliver(waiter->ex, std::move(handler), std::move(now));
          return;
        }
        waiter->handler.emplace(std::move(handler));
        waiters_.push_back(waiter);
      };
      grant = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Grant)>(
          std::move(initiation), asio::use_awaitable);
      timer.cancel();
      if (grant.timedOut) {
        error = MissedText(deadline);
        co_return Lease{};
      }
    }
    if (grant.open) {
      Deadline connect = ConnectDeadline();
      // The earlier deadline wins. With limits of 5s to connect and 10s in all, a caller that
      // waited 7s has 3s left to connect, and a miss is reported against the 10s.
      if (deadline.at < connect.at) connect = deadline;
      std::shared_ptr<Connection> conn =
          co_await Connection::Open(this, connect, binding, error);
      co_return conn ? Lease(this, std::move(conn)) : Lease{};
    }
    // A connection the server closed while it sat idle is replaced unnoticed.
    if (!grant.conn->Alive()) continue;
    grant.conn->BindTo(ex, binding);
    co_return Lease(this, std::move(grant.conn));
  }
}

void Pool::giveBack(std::shared_ptr<Connection> conn) {
  std::shared_ptr<Waiter> next;
  std::shared_ptr<Connection> toClose;
  {
    std::lock_guard lock(mu_);
    const bool keep = !conn->Broken() && !expired(*conn);
    // contextEnded saw only idle connections, so one that was on lease then is unbound here.
    if (keep && conn->Bound() && conn->Bound()->ended) conn->Unbind();
    if (!keep) {
      toClose = std::move(conn);
    } else if (!waiters_.empty()) {
      next = std::move(waiters_.front());
      waiters_.pop_front();
      // The waiter binds it to its own context in Acquire, which needs it unbound from the old
      // one.
      if (next->binding != conn->Bound()) conn->Unbind();
    } else if (idle_.size() < maxIdle_) {
      idle_.push_back(std::move(conn));
    } else {
      toClose = std::move(conn);
    }
  }
  if (next) deliver(next->ex, std::move(*next->handler), Grant{std::move(conn)});
}

// Gives up one place in open_. With a waiter queued the count stays as it is, since the place only
// changes hands.
void Pool::closed() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      --open_;
    } else {
      // The place passes to the first waiter, who opens a connection in it.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
  }
  if (next) deliver(next->ex, std::move(*next->handler), Grant{nullptr, true});
}

// The timer may fire just as a grant is on its way; a waiter no longer queued has its answer, and
// the expiry is ignored.
void Pool::expire(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it == waiters_.end()) return;  // served meanwhile
    waiters_.erase(it);
  }
  deliver(waiter->ex, std::move(*waiter->handler), Grant{nullptr, false, true});
}

void Pool::contextEnded(const std::shared_ptr<Binding>& binding) {
  // Declared before the lock so as to be destroyed after it: dropping a handler destroys its
  // coroutine's frames, and a Lease in them would need mu_ to go back.
  std::vector<std::shared_ptr<Waiter>> dropped;  // their coroutines end with the context
  {
    std::lock_guard lock(mu_);
    for (auto& conn : idle_) {
      if (conn->Bound() == binding) conn->Unbind();
    }
    // The stable partition keeps the remaining waiters in the order they asked.
    auto gone = std::stable_partition(waiters_.begin(), waiters_.end(),
                                      [&](const auto& w) { return w->binding != binding; });
    dropped.assign(std::make_move_iterator(gone), std::make_move_iterator(waiters_.end()));
    waiters_.erase(gone, waiters_.end());
  }
}

}  // namespace zxbase::mysql::detail
