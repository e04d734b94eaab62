#include "zxbase/mysql/async.h"

#include <algorithm>

namespace zxbase::mysql {

namespace {

// More workers than this would only wait for connections the server refuses
// anyway (its own connection limit is in the same range), and a mistyped
// MaxOpenConns must not ask for millions of threads.
constexpr std::int64_t kMaxWorkers = 1024;

std::size_t workerCount(std::int64_t maxOpenConns) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(maxOpenConns, 1, kMaxWorkers));
}

}  // namespace

AsyncMysql::AsyncMysql(Mysql& db) : db_(db), workers_(workerCount(db.MaxOpenConns)) {}

boost::asio::awaitable<RowList> AsyncMysql::SelectBySql(std::string q, Args args) {
  co_return co_await workers_.Run([&] { return db_.SelectBySql(q, args); });
}

boost::asio::awaitable<RowList> AsyncMysql::Query(std::string query, Args args) {
  co_return co_await workers_.Run([&] { return db_.Query(query, args); });
}

boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> AsyncMysql::InsertBatch(
    std::string tableName, std::vector<std::string> fields, Args values) {
  co_return co_await workers_.Run([&] { return db_.InsertBatch(tableName, fields, values); });
}

boost::asio::awaitable<bool> AsyncMysql::ExecTx(std::string msg, std::function<bool(Tx&)> f) {
  co_return co_await workers_.Run([&] { return db_.ExecTx(msg, f); });
}

}  // namespace zxbase::mysql
