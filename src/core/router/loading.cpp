/*
 * Turns the rows of front_proxy into immutable route tables, at start-up, for a dry check and on
 * reload. All three paths run the same query and build each route the same way, but differ in what
 * they do to the Redis slot lists: start-up resets them, the check leaves them alone, and a reload
 * resizes them before it publishes the new table. A reload and the periodic upkeep of the lists
 * exclude each other through one mutex, while requests read the current table through an atomic
 * pointer and never wait for either.
 */
#include <map>
#include <optional>
#include <utility>

#include <boost/url/parse.hpp>

#include "common/db/db.h"
#include "core/router/router.h"
#include "platform/await/run.h"
#include "platform/metrics/metrics.h"
#include "zxbase/common/value.h"
#include "zxbase/mysql/mysql.h"
#include "zxlog/plainlog.h"
#include "zxlog/zxlog.h"

namespace router {
namespace {

// The column's value; a missing column reads as no value.
const zxbase::Value& column(const zxbase::mysql::Row& row, std::string_view name) {
  // Static because the function returns a reference: the fallback has to outlive the call. When
  // the column exists, the reference points into the row and is valid only as long as the row is.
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
  // Each row gets a limiter object of its own, even when two rows share an id and so the same
  // Redis key. Tend relies on this when it tells routes apart by limiter address.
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

// The pool size of every route id, the later row deciding.
std::map<std::int64_t, std::int64_t> sizesById(const std::vector<std::shared_ptr<const Router>>& rows) {
  // Assignment lets a later row overwrite an earlier one: rows (id 3, size 5) and (id 3, size 8)
  // give 3 -> 8. ResizeAll also keeps the last limiter of each key, so the logged sizes agree with
  // the ones sent to Redis.
  std::map<std::int64_t, std::int64_t> sizes;
  for (const auto& route : rows) sizes[route->Id] = route->ReqLimit->Size;
  return sizes;
}

// What a reload changed, by route id: "added [7]; resized [3: 5 to 8]; removed [9]".
std::string changes(const std::map<std::int64_t, std::int64_t>& before,
                    const std::map<std::int64_t, std::int64_t>& after) {
  std::string added;
  std::string resized;
  std::string removed;
  auto append = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ", ") + item; };
  for (const auto& [id, size] : after) {
    auto old = before.find(id);
    if (old == before.end()) {
      append(added, std::to_string(id));
    } else if (old->second != size) {
      append(resized, std::to_string(id) + ": " + std::to_string(old->second) + " to " + std::to_string(size));
    }
  }
  // The first loop walks only the new ids, so ids that exist only in the old table need this
  // second pass.
  for (const auto& [id, size] : before) {
    if (!after.contains(id)) append(removed, std::to_string(id));
  }
  return "added [" + added + "]; resized [" + resized + "]; removed [" + removed + "]";
}

// A failed reload: one line, one count.
void reloadFailed(const std::string& why) {
  platform::metrics::CountConfigReload(false);
  zxlog::Ctx().ErrorLine("route table reload failed, the current table stays:", why);
}

}  // namespace

OrError<Manager> InitRouterManager(zxbase::mysql::Mysql& db) {
  zxbase::mysql::RowList rows = platform::RunToCompletion(db.Query(std::string(kQuery)));
  if (!rows || rows->empty()) return {nullptr, platform::errors::NewError(std::string(kNoRoutes))};
  std::vector<std::shared_ptr<const Router>> routes;
  routes.reserve(rows->size());
  std::vector<std::shared_ptr<const util::ReqLimit>> limits;
  for (const zxbase::mysql::Row& row : *rows) {
    routes.push_back(routeOf(row));
    // The limiter is collected whether or not the Manager later accepts the url, so a route left
    // out for a bad expression still has its list reset.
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
    // Building the route creates a limiter object in memory only; no Redis command is sent from
    // here.
    const std::shared_ptr<const Router> route = routeOf(row);
    const std::string where = "front_proxy id " + std::to_string(integer(row, "id")) + ": ";
    if (std::string error = PatternError(route->ReqUrl); !error.empty()) {
      problems.push_back(where + "url \"" + route->ReqUrl + "\" does not compile: " + error);
    }
    // The failed parse is tested first, since the scheme and host can be read only from a
    // successful result.
    auto server = boost::urls::parse_uri(route->Server);
    if (!server || (server->scheme_id() != boost::urls::scheme::http &&
                    server->scheme_id() != boost::urls::scheme::https) ||
        server->host().empty()) {
      problems.push_back(where + "server \"" + route->Server + "\" is not an http or https URL with a host");
    }
    // try_emplace keeps the first id for a url. If ids 4, 7 and 9 share one, two problems are
    // reported, for 7 and 9, and both name 4.
    auto [it, first] = firstRow.try_emplace(route->ReqUrl, integer(row, "id"));
    if (!first) {
      problems.push_back(where + "url \"" + route->ReqUrl + "\" is also the url of id " +
                         std::to_string(it->second));
    }
  }
  return problems;
}

OrError<Manager> InitRouterManager() { return InitRouterManager(db::GateWatMySql()); }

Routes::Routes(std::shared_ptr<const Manager> table) : current_(std::move(table)) {}

void Routes::Reload(zxbase::mysql::Mysql& db) {
  // Held across the query and the Redis scripts, so Tend cannot work from the old table's limiters
  // while the lists are being moved to the new sizes.
  const std::lock_guard lock(mu_);
  zxbase::mysql::RowList rows = platform::RunToCompletion(db.Query(std::string(kQuery)));
  // An empty result is refused just like a failed query, so emptying front_proxy does not take
  // every route out of service.
  if (!rows || rows->empty()) {
    reloadFailed(std::string(kNoRoutes) + (rows ? " (front_proxy has no rows)" : " (front_proxy could not be read)"));
    return;
  }
  std::vector<std::shared_ptr<const Router>> routes;
  routes.reserve(rows->size());
  for (const zxbase::mysql::Row& row : *rows) routes.push_back(routeOf(row));
  const std::shared_ptr<const Manager> old = current_.load();
  const auto before = sizesById(old->Rows());
  const auto after = sizesById(routes);

  // Every list of the new table, and the lists of removed routes as lists of no slots.
  std::vector<std::shared_ptr<const util::ReqLimit>> sizes;
  for (const auto& route : routes) sizes.push_back(route->ReqLimit);
  for (const auto& [id, size] : before) {
    // Size 0 makes the resize script delete the list and its leases. With ids 3 and 9 before and
    // only 3 after, the vector holds the new limiter of 3 and a zero-sized one for 9.
    if (!after.contains(id)) sizes.push_back(std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(id, 0)));
  }
  // Built before Redis is touched: should construction throw, the slot lists still match the table
  // in force.
  auto table = std::make_shared<const Manager>(routes);
  if (!util::ResizeAll(sizes)) {
    reloadFailed("Redis did not take the new slot list sizes");
    return;
  }
  // Published only after Redis took every size. Requests that already hold the old table or one of
  // its routes keep them alive through their shared pointers.
  current_.store(std::move(table));
  platform::metrics::CountConfigReload(true);
  zxlog::Ctx().Infof("route table reloaded: %d rows; %s", routes.size(), changes(before, after));
}

bool Routes::Tend() {
  const std::lock_guard lock(mu_);
  const std::shared_ptr<const Manager> table = current_.load();
  const std::optional<std::vector<util::Tended>> tended = util::TendAll(table->Limiters());
  if (!tended) return false;
  // Keyed by address, which works because TendAll hands back the very limiter pointers it was
  // given. The local table pointer keeps those limiters alive throughout.
  std::map<const util::ReqLimit*, std::string> labels;
  for (const auto& route : table->Rows()) labels[route->ReqLimit.get()] = RouteLabel(*route);
  std::string refilled;
  for (const util::Tended& t : *tended) {
    const std::string& route = labels[t.limit.get()];
    // Set when Redis had no recorded size for a list of positive size, so the list was made
    // afresh. A list can be both refilled and reaped in one round, hence no early continue here.
    if (t.filled) refilled += (refilled.empty() ? "" : ", ") + t.limit->Key;
    if (t.reaped <= 0) continue;
    platform::metrics::CountSlotsReaped(route, t.reaped);
    zxlog::Ctx().Infof("slot leases lapsed: route %s got %d slots back", route, t.reaped);
  }
  if (!refilled.empty()) zxlog::PlainLine("slot lists refilled: " + refilled);
  return true;
}

}  // namespace router
