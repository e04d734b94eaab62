#pragma once
// The awaitable bridge to the MySQL layer: the one way request coroutines
// call the blocking handle. Calls run on a bounded pool of worker threads,
// one per allowed open connection, and the coroutine resumes on its own
// executor with the result.
//
//   zxbase::mysql::AsyncMysql bridge(db);  // db already Init'ed
//   Args args{appid};
//   RowList rows = co_await bridge.SelectBySql("select * from user where appid=?", args);
//   auto n = co_await bridge.Run([&](Mysql& m) { return m.UpdateOrDeleteBySqlByTx(nullptr, q, a);
//   });
//
// Failures arrive as the layer's failure values; an exception thrown by a
// callback given to Run or ExecTx is rethrown in the awaiting coroutine.
// g++ 12 rejects a braced list ("{appid}") inside a co_await expression
// ("array used as initializer"): build the Args in a variable first.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/blocking/blocking.h"
#include "zxbase/mysql/mysql.h"

namespace zxbase::mysql {

class AsyncMysql {
 public:
  // `db` must have been initialised (its MaxOpenConns is final) and must
  // outlive this object. Runs MaxOpenConns workers, at most 1024.
  explicit AsyncMysql(Mysql& db);
  AsyncMysql(const AsyncMysql&) = delete;
  AsyncMysql& operator=(const AsyncMysql&) = delete;

  Mysql& Handle() { return db_; }

  // Runs f(handle) on a worker. `f` is kept until it has run.
  template <class F>
  auto Run(F f) {
    return workers_.Run([this, f = std::move(f)]() mutable { return f(db_); });
  }

  boost::asio::awaitable<RowList> SelectBySql(std::string q, Args args = {});
  boost::asio::awaitable<RowList> Query(std::string query, Args args = {});
  boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> InsertBatch(
      std::string tableName, std::vector<std::string> fields, Args values);
  // `f` runs on the worker, inside the transaction; it calls Handle()'s
  // blocking operations with the transaction it is given.
  boost::asio::awaitable<bool> ExecTx(std::string msg, std::function<bool(Tx&)> f);

 private:
  Mysql& db_;
  platform::WorkerPool workers_;
};

}  // namespace zxbase::mysql
