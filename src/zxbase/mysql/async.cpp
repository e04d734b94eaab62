#include "zxbase/mysql/async.h"

namespace zxbase::mysql {

AsyncMysql::AsyncMysql(Mysql& db)
    : db_(db), workers_(static_cast<std::size_t>(db.MaxOpenConns > 0 ? db.MaxOpenConns : 1)) {}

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
