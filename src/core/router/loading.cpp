#include <map>
#include <utility>

#include <boost/url/parse.hpp>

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

// The route of one row, its limiter not yet touched.
std::shared_ptr<const Router> routeOf(const zxbase::mysql::Row& row) {
  return std::make_shared<const Router>(Router{
      .Status = integer(row, "status"),
      .TimeOut = integer(row, "timeout"),
      .ReqUrl = text(row, "url"),
      .Remark = text(row, "remark"),
      .Server = text(row, "server"),
      .Price = integer(row, "price"),
      .ReqLimit = std::make_shared<const util::ReqLimit>(
          util::ReqLimit::ForRoute(integer(row, "id"), integer(row, "pool_size"))),
      .Id = integer(row, "id"),
  });
}

constexpr std::string_view kNoRoutes = "未发现可用路由";
constexpr std::string_view kQuery = "SELECT * FROM front_proxy";

}  // namespace

OrError<Manager> InitRouterManager(zxbase::mysql::Mysql& db) {
  zxbase::mysql::RowList rows = platform::RunToCompletion(db.Query(std::string(kQuery)));
  if (!rows || rows->empty()) return {nullptr, gatecode::NewError(std::string(kNoRoutes))};
  std::vector<std::shared_ptr<const Router>> routes;
  routes.reserve(rows->size());
  std::vector<std::shared_ptr<const util::ReqLimit>> limits;
  for (const zxbase::mysql::Row& row : *rows) {
    routes.push_back(routeOf(row));
    limits.push_back(routes.back()->ReqLimit);
  }
  util::ReqLimit::InitAll(limits);
  return {std::make_shared<const Manager>(routes), nullptr};
}

std::vector<std::string> CheckRouteTable(zxbase::mysql::Mysql& db) {
  zxbase::mysql::RowList rows = platform::RunToCompletion(db.Query(std::string(kQuery)));
  if (!rows || rows->empty()) return {"front_proxy: " + std::string(kNoRoutes)};
  std::vector<std::string> problems;
  std::map<std::string, std::int64_t, std::less<>> firstRow;  // url -> id of its first row
  for (const zxbase::mysql::Row& row : *rows) {
    const std::shared_ptr<const Router> route = routeOf(row);
    const std::string where = "front_proxy id " + std::to_string(integer(row, "id")) + ": ";
    if (std::string error = PatternError(route->ReqUrl); !error.empty()) {
      problems.push_back(where + "url \"" + route->ReqUrl + "\" does not compile: " + error);
    }
    auto server = boost::urls::parse_uri(route->Server);
    if (!server || (server->scheme_id() != boost::urls::scheme::http &&
                    server->scheme_id() != boost::urls::scheme::https) ||
        server->host().empty()) {
      problems.push_back(where + "server \"" + route->Server + "\" is not an http or https URL with a host");
    }
    auto [it, first] = firstRow.try_emplace(route->ReqUrl, integer(row, "id"));
    if (!first) {
      problems.push_back(where + "url \"" + route->ReqUrl + "\" is also the url of id " +
                         std::to_string(it->second));
    }
  }
  return problems;
}

OrError<Manager> InitRouterManager() { return InitRouterManager(db::GateWatMySql()); }

}  // namespace router
