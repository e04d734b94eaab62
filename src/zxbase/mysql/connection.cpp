#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mysqld_error.h>

#include "zxbase/mysql/pool.h"

namespace zxbase::mysql::detail {
namespace {

namespace asio = boost::asio;

// Large enough for 8 MiB parameters together with whole reply bodies; the
// server's own max_allowed_packet still applies.
constexpr unsigned long kMaxAllowedPacket = 256UL << 20;

// Statements kept prepared per connection; the gateway uses a handful. When
// full the cache starts over rather than grow without bound.
constexpr std::size_t kMaxCachedStatements = 64;

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

Connection::Connection(Pool* pool, MYSQL* mysql)
    : pool_(pool), mysql_(mysql), opened_(Clock::now()) {}

Connection::~Connection() {
  Unbind();
  // mysql_close detaches the statements from the connection; closing them
  // afterwards only frees them, without a word to the server.
  mysql_close(mysql_);
  for (auto& [q, stmt] : statements_) mysql_stmt_close(stmt);
  for (MYSQL_STMT* stmt : dropped_) mysql_stmt_close(stmt);
  pool_->closed();
}

asio::awaitable<std::shared_ptr<Connection>> Connection::Open(Pool* pool, Deadline deadline,
                                                              std::shared_ptr<Binding> binding,
                                                              std::string& error) {
  libraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) {
    error = "mysql: out of memory";
    pool->closed();
    co_return nullptr;
  }
  const Settings& s = pool->Config();
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" must not mean the local socket
  unsigned long packet = kMaxAllowedPacket;
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  auto conn = std::make_shared<Connection>(pool, m);
  conn->BindTo(co_await asio::this_coro::executor, std::move(binding));
  conn->Arm(deadline);
  MYSQL* ret = nullptr;
  // No CLIENT_FOUND_ROWS: affected rows count changed rows only. Several
  // statements in one query make a batch (Mysql::BatchByTx); every other
  // statement is prepared, and takes one statement only.
  int status = mysql_real_connect_start(&ret, m, s.host.c_str(), s.user.c_str(),
                                        s.password.c_str(),
                                        s.database.empty() ? nullptr : s.database.c_str(), s.port,
                                        nullptr, CLIENT_MULTI_STATEMENTS);
  while (status != 0) status = mysql_real_connect_cont(&ret, m, co_await conn->Wait(status));
  if (ret == nullptr) {
    conn->Disarm();
    error = conn->Failure();
    co_return nullptr;
  }
  // A node of a cluster answers reads only once it has applied what the
  // cluster committed before them.
  if (s.syncWait && co_await conn->RunText("SET SESSION wsrep_sync_wait=1") != 0) {
    conn->Disarm();
    error = conn->Failure();
    co_return nullptr;
  }
  // What the server accepts, read again on every new connection: a change of
  // the global value reaches the sessions opened after it.
  MYSQL_RES* res = nullptr;
  const int rc = co_await conn->RunText(
      "SELECT @@max_allowed_packet, UNIX_TIMESTAMP() - VARIABLE_VALUE "
      "FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='UPTIME'",
      &res);
  conn->Disarm();
  MYSQL_ROW row = rc == 0 && res != nullptr ? mysql_fetch_row(res) : nullptr;
  if (row != nullptr && row[0] != nullptr && row[1] != nullptr) {
    conn->maxPacket_ = std::strtoull(row[0], nullptr, 10);
    conn->serverStarted_ = std::strtoll(row[1], nullptr, 10);
  }
  if (res != nullptr) mysql_free_result(res);
  if (conn->maxPacket_ == 0) {
    error = rc != 0 ? conn->Failure() : "mysql: no max_allowed_packet from the server";
    conn->MarkBroken();
    co_return nullptr;
  }
  co_return conn;
}

asio::awaitable<int> Connection::SendText(std::string_view q) {
  int sent = 0;
  int status = mysql_send_query_start(&sent, mysql_, q.data(), q.size());
  while (status != 0) status = mysql_send_query_cont(&sent, mysql_, co_await Wait(status));
  if (sent != 0) co_return static_cast<int>(mysql_errno(mysql_));
  // Nothing of the answer can be there before the query is sent: the first
  // read waits for it rather than finding nothing.
  co_await Wait(MYSQL_WAIT_READ);
  my_bool failed = 0;
  status = mysql_read_query_result_start(&failed, mysql_);
  while (status != 0) status = mysql_read_query_result_cont(&failed, mysql_, co_await Wait(status));
  co_return failed != 0 ? static_cast<int>(mysql_errno(mysql_)) : 0;
}

asio::awaitable<int> Connection::RunText(std::string_view q, MYSQL_RES** result) {
  if (const int rc = co_await SendText(q); rc != 0) co_return rc;
  MYSQL_RES* res = nullptr;
  int status = mysql_store_result_start(&res, mysql_);
  while (status != 0) status = mysql_store_result_cont(&res, mysql_, co_await Wait(status));
  if (res == nullptr && mysql_field_count(mysql_) > 0) co_return static_cast<int>(mysql_errno(mysql_));
  if (result != nullptr) {
    *result = res;
  } else if (res != nullptr) {
    mysql_free_result(res);
  }
  co_return 0;
}

void Connection::BindTo(const asio::any_io_executor& ex, std::shared_ptr<Binding> binding) {
  if (binding_ == binding) return;
  Unbind();
  ex_ = ex;
  binding_ = std::move(binding);
  timer_.emplace(ex_);
}

void Connection::Unbind() {
  ++generation_;
  if (socket_) socket_->release();  // the client owns and closes the socket
  socket_.reset();
  timer_.reset();
  binding_.reset();
  ex_ = {};
}

void Connection::Arm(const Deadline& deadline) {
  deadline_ = deadline;
  const std::uint64_t generation = ++generation_;
  timer_->expires_at(deadline.at);
  timer_->async_wait([self = weak_from_this(), generation](boost::system::error_code ec) {
    if (ec) return;
    if (auto conn = self.lock()) conn->onDeadline(generation);
  });
}

void Connection::Disarm() {
  ++generation_;
  timer_->cancel();
}

void Connection::onDeadline(std::uint64_t generation) {
  if (generation != generation_) return;  // a deadline that no longer applies
  expired_ = true;
  broken_ = true;
  // The statement under way now fails at once: reads see the end, writes an error.
  ::shutdown(static_cast<int>(mysql_get_socket(mysql_)), SHUT_RDWR);
  if (socket_) socket_->cancel();
}

asio::awaitable<int> Connection::Wait(int status) {
  if (expired_) co_return status;  // the link is shut: the client fails at once
  const int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (!socket_ || socket_->native_handle() != fd) {
    // The client may have moved on to another socket (the next address of a host).
    if (socket_) socket_->release();
    socket_.emplace(ex_, fd);
  }
  const bool write = (status & MYSQL_WAIT_WRITE) != 0;
  auto [ec] = co_await socket_->async_wait(
      write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
      asio::as_tuple(asio::use_awaitable));
  if (expired_) co_return status;
  if (ec) {
    // The socket cannot be watched: shut it, so that the client fails at once.
    broken_ = true;
    ::shutdown(fd, SHUT_RDWR);
  }
  co_return write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ;
}

asio::awaitable<MYSQL_STMT*> Connection::Prepare(std::string_view q, std::string& error) {
  if (auto it = statements_.find(q); it != statements_.end()) co_return it->second;
  if (statements_.size() >= kMaxCachedStatements) {
    while (!statements_.empty()) co_await Forget(statements_.begin()->first);
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) {
    error = Failure();
    co_return nullptr;
  }
  int rc = 0;
  int status = mysql_stmt_prepare_start(&rc, stmt, q.data(), q.size());
  while (status != 0) status = mysql_stmt_prepare_cont(&rc, stmt, co_await Wait(status));
  if (rc != 0) {
    error = Failure(stmt);
    mysql_stmt_close(stmt);  // never prepared on the server: nothing to tell it
    co_return nullptr;
  }
  statements_.emplace(std::string(q), stmt);
  co_return stmt;
}

asio::awaitable<void> Connection::Forget(std::string_view q) {
  auto it = statements_.find(q);
  if (it == statements_.end()) co_return;
  MYSQL_STMT* stmt = it->second;
  statements_.erase(it);
  if (broken_) {
    // The link is going away: the statement is freed with it, without a word to the server.
    dropped_.push_back(stmt);
    co_return;
  }
  my_bool rc = 0;
  int status = mysql_stmt_close_start(&rc, stmt);
  while (status != 0) status = mysql_stmt_close_cont(&rc, stmt, co_await Wait(status));
}

const std::string& Connection::Node() const { return pool_->Address(); }

std::string Connection::failure(unsigned code, const char* sqlstate, const char* message) {
  lastCode_ = code;
  const bool lost = expired_ || ClientError(code);
  if (pool_->OnTrouble && (lost || code == ER_UNKNOWN_COM_ERROR)) pool_->OnTrouble();
  if (expired_) return pool_->MissedText(deadline_);
  if (lost) broken_ = true;
  return ErrorText(code, sqlstate, message);
}

std::string Connection::Failure() {
  return failure(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

std::string Connection::Failure(MYSQL_STMT* stmt) {
  return failure(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

bool Connection::Alive() const {
  char byte;
  ssize_t n = recv(static_cast<int>(mysql_get_socket(mysql_)), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace zxbase::mysql::detail
