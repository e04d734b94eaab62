#include <utility>

#include "common/db/db.h"
#include "core/router/router.h"
#include "platform/await/run.h"
#include "zxbase/common/value.h"
#include "zxbase/mysql/mysql.h"

namespace router {
namespace {

// The column's value; a missing column reads as no value.
const zxbase::Value& column(const zxbase::mysql::Row& row, std::string_view name) {
  static const zxbase::Value kNone;
  auto it = row.find(name);
  return it == row.end() ? kNone : it->second;
}

std::string text(const zxbase::mysql::Row& row, std::string_view name) {
  return zxbase::ToText(column(row, name));
}

std::int64_t integer(const zxbase::mysql::Row& row, std::string_view name) {
  return zxbase::ToInt64(column(row, name));
}

}  // namespace

OrError<Manager> InitRouterManager(zxbase::mysql::Mysql& db) {
  zxbase::mysql::RowList rows = platform::RunToCompletion(db.Query("SELECT * FROM front_proxy"));
  if (!rows || rows->empty()) return {nullptr, gatecode::NewError("未发现可用路由")};
  std::vector<std::shared_ptr<const Router>> routes;
  routes.reserve(rows->size());
  std::vector<std::shared_ptr<const util::ReqLimit>> limits;
  for (const zxbase::mysql::Row& row : *rows) {
    auto limit = std::make_shared<const util::ReqLimit>(
        util::ReqLimit::ForRoute(integer(row, "id"), integer(row, "pool_size")));
    limits.push_back(limit);
    routes.push_back(std::make_shared<const Router>(Router{
        .Status = integer(row, "status"),
        .TimeOut = integer(row, "timeout"),
        .ReqUrl = text(row, "url"),
        .Remark = text(row, "remark"),
        .Server = text(row, "server"),
        .Price = integer(row, "price"),
        .ReqLimit = std::move(limit),
    }));
  }
  util::ReqLimit::InitAll(limits);
  return {std::make_shared<const Manager>(routes), nullptr};
}

OrError<Manager> InitRouterManager() { return InitRouterManager(db::GateWatMySql()); }

}  // namespace router
