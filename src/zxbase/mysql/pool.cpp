#include "zxbase/mysql/pool.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>

namespace zxbase::mysql::detail {
namespace {

// Large enough for 8 MiB parameters together with whole reply bodies; the
// server's own max_allowed_packet still applies.
constexpr unsigned long kMaxAllowedPacket = 256UL << 20;

// Statements kept prepared per connection; the gateway uses a handful. When
// full the cache starts over rather than grow without bound.
constexpr std::size_t kMaxCachedStatements = 64;

bool clientError(unsigned code) { return code >= 2000 && code < 3000; }

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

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
    if (res.ec != std::errc() || res.ptr != port.data() + port.size() || p == 0 || p > 65535) {
      return "invalid address \"" + std::string(address) + "\": bad port";
    }
    s.port = p;
  }
  return {};
}

std::string ErrorText(unsigned code, const char* sqlstate, const char* message) {
  std::string out = "Error " + std::to_string(code);
  if (!clientError(code) && sqlstate != nullptr && *sqlstate != '\0') {
    out += " (";
    out += sqlstate;
    out += ")";
  }
  out += ": ";
  out += message;
  return out;
}

// --- Connection ---

Connection::Connection(MYSQL* mysql) : mysql_(mysql), opened_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  for (auto& [q, stmt] : statements_) mysql_stmt_close(stmt);
  mysql_close(mysql_);
}

std::unique_ptr<Connection> Connection::Open(const Settings& settings, std::string& error) {
  libraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) {
    error = "mysql: out of memory";
    return nullptr;
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" must not mean the local socket
  unsigned long packet = kMaxAllowedPacket;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  // No CLIENT_FOUND_ROWS: affected rows count changed rows only.
  if (mysql_real_connect(m, settings.host.c_str(), settings.user.c_str(), settings.password.c_str(),
                         settings.database.empty() ? nullptr : settings.database.c_str(),
                         settings.port, nullptr, 0) == nullptr) {
    error = ErrorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(m));
}

std::string Connection::failure(unsigned code, const char* sqlstate, const char* message) {
  if (clientError(code)) broken_ = true;
  return ErrorText(code, sqlstate, message);
}

std::string Connection::Failure() {
  return failure(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

std::string Connection::Failure(MYSQL_STMT* stmt) {
  return failure(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

MYSQL_STMT* Connection::Prepare(std::string_view q, std::string& error) {
  if (auto it = statements_.find(q); it != statements_.end()) return it->second;
  if (statements_.size() >= kMaxCachedStatements) {
    for (auto& [text, stmt] : statements_) mysql_stmt_close(stmt);
    statements_.clear();
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) {
    error = Failure();
    return nullptr;
  }
  if (mysql_stmt_prepare(stmt, q.data(), q.size()) != 0) {
    error = Failure(stmt);
    mysql_stmt_close(stmt);
    return nullptr;
  }
  statements_.emplace(std::string(q), stmt);
  return stmt;
}

void Connection::Forget(std::string_view q) {
  if (auto it = statements_.find(q); it != statements_.end()) {
    mysql_stmt_close(it->second);
    statements_.erase(it);
  }
}

bool Connection::Alive() const {
  char byte;
  ssize_t n = recv(static_cast<int>(mysql_get_socket(mysql_)), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// --- Lease ---

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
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

Pool::Pool(Settings settings, std::int64_t maxOpen, std::int64_t maxIdle,
           std::chrono::steady_clock::duration lifetime)
    : settings_(std::move(settings)),
      maxOpen_(maxOpen),
      maxIdle_(static_cast<std::size_t>(maxIdle)),
      lifetime_(lifetime) {}

bool Pool::expired(const Connection& conn) const {
  return std::chrono::steady_clock::now() - conn.Opened() >= lifetime_;
}

Lease Pool::Acquire(std::string& error) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (!expired(*conn) && conn->Alive()) return Lease(this, std::move(conn));
      conn.reset();  // closes it, outside the lock
      lock.lock();
      --open_;
    }
    if (open_ < maxOpen_) {
      ++open_;
      lock.unlock();
      if (auto conn = Connection::Open(settings_, error)) return Lease(this, std::move(conn));
      lock.lock();
      --open_;
      freed_.notify_one();
      return {};
    }
    freed_.wait(lock);
  }
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu_);
  if (!conn->Broken() && !expired(*conn) && idle_.size() < maxIdle_) {
    idle_.push_back(std::move(conn));
  } else {
    lock.unlock();
    conn.reset();  // closes it, outside the lock
    lock.lock();
    --open_;
  }
  freed_.notify_one();
}

}  // namespace zxbase::mysql::detail
