#pragma once
// Internal to zxbase/mysql: one open MariaDB connection with its cache of
// prepared statements, and the bounded pool that lends connections out.
//
//   detail::Pool pool(settings, 30, 6, std::chrono::hours(4));
//   std::string err;
//   detail::Lease conn = pool.Acquire(err);  // waits while all are busy
//   if (!conn) { /* err holds the connect error */ }
//
// A connection that saw a client-side failure (lost link, protocol error) is
// marked broken and closed when its lease ends instead of going back idle.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <mysql.h>

namespace zxbase::mysql::detail {

// Where and as whom to connect.
struct Settings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
};

// Fills host and port of `s` from "host:port" ("[v6]:port" for IPv6
// literals); an empty address leaves 127.0.0.1:3306, a missing port 3306.
// Returns the error text when the address cannot be understood, else "".
[[nodiscard]] std::string ParseAddress(std::string_view address, Settings& s);

// "Error %d (%s): %s" for errors the server reported, "Error %d: %s" for the
// client's own (codes 2000-2999), which come without a server SQLSTATE.
[[nodiscard]] std::string ErrorText(unsigned code, const char* sqlstate, const char* message);

class Connection {
 public:
  // Opens a TCP connection with utf8mb4; nullptr and `error` on failure.
  static std::unique_ptr<Connection> Open(const Settings& settings, std::string& error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MYSQL* Handle() const { return mysql_; }

  // The cached prepared statement for `q`, prepared now if absent; nullptr and
  // `error` when the server refuses it.
  MYSQL_STMT* Prepare(std::string_view q, std::string& error);
  // Closes the statement prepared for `q` and drops it from the cache; used
  // after any failure on it or when it is left with unread results.
  void Forget(std::string_view q);

  // The error text of the last failure on the connection or one of its
  // statements; a client-side failure also marks the connection broken.
  std::string Failure();
  std::string Failure(MYSQL_STMT* stmt);
  void MarkBroken() { broken_ = true; }
  bool Broken() const { return broken_; }

  // False when the peer has closed the link or sent something unexpected
  // while the connection sat idle. Does not block.
  bool Alive() const;
  std::chrono::steady_clock::time_point Opened() const { return opened_; }

 private:
  explicit Connection(MYSQL* mysql);
  std::string failure(unsigned code, const char* sqlstate, const char* message);

  MYSQL* mysql_;
  std::chrono::steady_clock::time_point opened_;
  std::map<std::string, MYSQL_STMT*, std::less<>> statements_;
  bool broken_ = false;
};

class Pool;

// A connection borrowed from a pool; given back (or closed when broken) on
// destruction. Empty when the pool could not provide one.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  explicit operator bool() const { return conn_ != nullptr; }
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  void release();
  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  // At most `maxOpen` connections exist at once, at most `maxIdle` wait idle
  // (most recently used first), none is used past `lifetime` after opening.
  Pool(Settings settings, std::int64_t maxOpen, std::int64_t maxIdle,
       std::chrono::steady_clock::duration lifetime);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, else a new one while fewer than maxOpen exist, else
  // waits until one is given back. Empty with `error` when opening fails.
  Lease Acquire(std::string& error);

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Connection> conn);
  bool expired(const Connection& conn) const;

  const Settings settings_;
  const std::int64_t maxOpen_;
  const std::size_t maxIdle_;
  const std::chrono::steady_clock::duration lifetime_;

  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::int64_t open_ = 0;
};

}  // namespace zxbase::mysql::detail
