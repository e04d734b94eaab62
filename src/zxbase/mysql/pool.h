#pragma once
// Internal to zxbase/mysql: MariaDB connections driven through the client's
// non-blocking calls from the I/O thread that uses them, and the pool that
// lends them out under one process-wide bound.
//
//   auto pool = std::make_shared<detail::Pool>(settings, 30, 6, std::chrono::hours(4));
//   std::string err;
//   detail::Lease conn = co_await pool->Acquire(deadline, err);  // waits in turn when all are busy
//   if (!conn) { /* err holds why: a refused connect, or the deadline */ }
//
// Every connection is bound to the I/O context that uses it (its socket is
// watched by that context's reactor) and keeps its own prepared statements.
// An idle connection prefers a caller of its own context; a caller of
// another context takes it over when there is no other way to serve it
// without passing MaxOpenConns. A connection that saw a client-side failure
// (lost link, protocol error, a deadline) is closed when its lease ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mysql.h>

namespace zxbase::mysql::detail {

using Clock = std::chrono::steady_clock;

// Where and as whom to connect, and how long to wait.
struct Settings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds queryTimeout{10000};
  // Reads wait until the node has applied what the cluster committed before
  // them (wsrep_sync_wait=1 on every session): for the nodes of a cluster.
  bool syncWait = false;
};

// Fills host and port of `s` from "host:port" ("[v6]:port" for IPv6
// literals); an empty address leaves 127.0.0.1:3306, a missing port 3306.
// Returns the error text when the address cannot be understood, else "".
[[nodiscard]] std::string ParseAddress(std::string_view address, Settings& s);

// "Error %d (%s): %s" for errors the server reported, "Error %d: %s" for the
// client's own (codes 2000-2999), which come without a server SQLSTATE.
[[nodiscard]] std::string ErrorText(unsigned code, const char* sqlstate, const char* message);

// True for the client's own error codes (2000-2999): the link, not the statement, failed.
[[nodiscard]] bool ClientError(unsigned code);

// "10s", "250ms", "1m30s": a deadline as the settings write it.
[[nodiscard]] std::string DurationText(std::chrono::milliseconds d);

// The time by which a call must be done, and what to say when it is not.
struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds limit{0};
  const char* missed = "no answer";  // "no answer" or "no connection"
};

// One I/O context as the pool knows it; `ended` once the context shuts down.
struct Binding {
  std::atomic<bool> ended{false};
};

class Pool;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Use Open. Counts against the pool's bound until destroyed.
  Connection(Pool* pool, MYSQL* mysql);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects on the calling coroutine's context (`binding`) within
  // `deadline`, in a place of the pool's bound already taken, and reads the
  // server's max_allowed_packet and start time; null and `error` on failure
  // (the place is given back). `error` must outlive the call.
  static boost::asio::awaitable<std::shared_ptr<Connection>> Open(
      Pool* pool, Deadline deadline, std::shared_ptr<Binding> binding, std::string& error);

  MYSQL* Handle() const { return mysql_; }
  // The server's max_allowed_packet, read when the connection was opened.
  std::uint64_t MaxPacket() const { return maxPacket_; }
  // The server's start, in seconds since the epoch by the server's clock
  // (within a second), read when the connection was opened: tells a
  // session of this server's life from one of an earlier one.
  std::int64_t ServerStarted() const { return serverStarted_; }
  // The server's id for this connection's session.
  std::uint64_t ThreadId() const { return mysql_thread_id(mysql_); }
  // The pool's "host:port": the server this connection talks to.
  const std::string& Node() const;
  // The code of the last failure reported through Failure (0: none since
  // ClearLastCode), the server's or the client's.
  unsigned LastCode() const { return lastCode_; }
  void ClearLastCode() { lastCode_ = 0; }

  // Sends a query given as text (one statement or several joined by ";") and
  // reads the head of its first answer, as mysql_real_query does: 0, or the
  // client's error code. The caller arms the deadline.
  boost::asio::awaitable<int> SendText(std::string_view q);
  // Runs a statement given as text (no placeholders) and reads whatever it
  // returns into the client: 0, or the client's error code. The caller arms
  // the deadline.
  boost::asio::awaitable<int> RunText(std::string_view q, MYSQL_RES** result = nullptr);

  // Watches the connection from the calling coroutine's context from now on.
  void BindTo(const boost::asio::any_io_executor& ex, std::shared_ptr<Binding> binding);
  // Lets go of the context's socket watch and timer; the connection stays open.
  void Unbind();
  const std::shared_ptr<Binding>& Bound() const { return binding_; }

  // The deadline of the statements that follow, until Disarm. When it passes
  // the link is shut, the statement under way fails at once and Failure
  // names the deadline; the connection is then broken.
  void Arm(const Deadline& deadline);
  void Disarm();
  // Waits until the socket is ready as the client's `status` asks; returns
  // the events to hand to the client's ..._cont call.
  boost::asio::awaitable<int> Wait(int status);

  // The cached prepared statement for `q`, prepared now if absent; null and
  // `error` when that fails.
  boost::asio::awaitable<MYSQL_STMT*> Prepare(std::string_view q, std::string& error);
  // Closes the statement prepared for `q` and drops it from the cache.
  boost::asio::awaitable<void> Forget(std::string_view q);

  // The error text of the last failure on the connection or one of its
  // statements: the deadline's text once it has passed. A client-side
  // failure marks the connection broken.
  std::string Failure();
  std::string Failure(MYSQL_STMT* stmt);
  void MarkBroken() { broken_ = true; }
  bool Broken() const { return broken_; }

  // False when the peer has closed the link or sent something unasked while
  // the connection sat idle. Does not block.
  bool Alive() const;
  Clock::time_point Opened() const { return opened_; }

 private:
  std::string failure(unsigned code, const char* sqlstate, const char* message);
  void onDeadline(std::uint64_t generation);

  Pool* const pool_;
  MYSQL* const mysql_;
  const Clock::time_point opened_;
  std::uint64_t maxPacket_ = 0;
  std::int64_t serverStarted_ = 0;
  std::map<std::string, MYSQL_STMT*, std::less<>> statements_;
  std::vector<MYSQL_STMT*> dropped_;  // forgotten on a broken link; freed with it
  bool broken_ = false;
  unsigned lastCode_ = 0;

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Binding> binding_;
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  std::optional<boost::asio::steady_timer> timer_;
  // Tells a deadline that fired late from the current one; read by timer
  // handlers that may run on the context the connection has left.
  std::atomic<std::uint64_t> generation_{0};
  Deadline deadline_;
  bool expired_ = false;
};

// A connection borrowed from a pool; given back (or closed when broken) on
// destruction. Empty when the pool could not provide one.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::shared_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  explicit operator bool() const { return conn_ != nullptr; }
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  void release();
  Pool* pool_ = nullptr;
  std::shared_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // At most `maxOpen` connections exist at once in the process, at most
  // `maxIdle` wait idle (most recently used first), none is used past
  // `lifetime` after opening. The pool must outlive every call on it.
  Pool(Settings settings, std::int64_t maxOpen, std::int64_t maxIdle, Clock::duration lifetime);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const Settings& Config() const { return settings_; }
  // "host:port" ("[v6]:port").
  const std::string& Address() const { return address_; }

  // Called, from the thread of the failing call, when a connection of this
  // pool lost its link, missed a deadline or was told 1047 (node not ready).
  // Set once, before the pool is used.
  std::function<void()> OnTrouble;

  // Closes the idle connections; those lent out are closed when given back
  // if they were opened before this call.
  void DropIdle();

  // What a caller gets: a connection, or a place for a new one, or the news
  // that its deadline passed first.
  struct Grant;
  // A caller waiting for a connection, resumed on its own executor.
  struct Waiter;

  // An idle connection (one of this context first), else a new one while
  // fewer than maxOpen exist, else the next one given back, in the order of
  // asking. Empty with `error` when opening fails or `deadline` passes first.
  boost::asio::awaitable<Lease> Acquire(Deadline deadline, std::string& error);

  // The deadline of a call that starts now.
  Deadline QueryDeadline() const;
  Deadline ConnectDeadline() const;
  // What a call that missed `d` logs.
  std::string MissedText(const Deadline& d) const;

 private:
  friend class Lease;
  friend class Connection;
  friend class ContextPools;

  void giveBack(std::shared_ptr<Connection> conn);
  // A connection has closed: its place goes to the first waiter or is freed.
  void closed();
  // The context of `binding` ended: its idle connections let go of it and
  // its waiters are dropped.
  void contextEnded(const std::shared_ptr<Binding>& binding);
  // Under mu_: an idle connection or a reserved place for a new one.
  bool take(const std::shared_ptr<Binding>& binding, Grant& grant,
            std::vector<std::shared_ptr<Connection>>& toClose);
  void expire(const std::shared_ptr<Waiter>& waiter);
  bool expired(const Connection& conn) const;

  const Settings settings_;
  const std::int64_t maxOpen_;
  const std::size_t maxIdle_;
  const Clock::duration lifetime_;
  Clock::time_point dropped_{};  // connections opened before it are not reused (under mu_)
  const std::string address_;  // "host:port", for messages

  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> idle_;  // most recently used last
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::int64_t open_ = 0;
};

}  // namespace zxbase::mysql::detail
