#pragma once
// The route table: every row of `front_proxy`, loaded at start, filed
// either under its exact path or under its compiled regular expression; the
// table in force (Routes), which a reload replaces whole; the request context
// record GContext that carries a request's matched route under the context
// key "zxCtx"; and the route-lookup middleware.
//
//   // start-up, on one thread (blocking):
//   router::OrError<router::Manager> table = router::InitRouterManager();
//   if (table.error) { /* log table.error->Text() at FATAL, exit status 1 */ }
//   auto routes = std::make_shared<router::Routes>(table.value);
//   chain.push_back(router::RouteLookup(routes));   // the second middleware
//   ...
//   routes->Reload(db::GateWatMySql());             // SIGHUP, on a thread that may block
//
//   // later steps of a request:
//   std::shared_ptr<router::GContext> ctx = router::GetGContext(r);
//   ctx->RouterRule->Price ...
//
// A built Manager is immutable: lookups from any number of threads need no
// lock. A request keeps the route (and its limiter) it was given, whatever
// reloads happen while it runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/reqlimit.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"

namespace zxbase::mysql {
class Mysql;
}

namespace router {

// One route. An empty route record has every member zero or empty and no limiter.
struct Router {
  std::int64_t Status = 0;  // 1: served; anything else: loaded, never served
  std::int64_t TimeOut = 0;
  std::string ReqUrl;  // the exact path or the expression, as stored
  std::string Remark;
  std::string Server;  // the backend's base address
  std::int64_t Price = 0;
  std::shared_ptr<const util::ReqLimit> ReqLimit;  // own object per route, even when ids repeat
  std::int64_t Id = 0;  // the row's id, for metrics and logs
};

// The route's label in metrics and the access log: its id, or "none" for an
// empty route record.
[[nodiscard]] std::string RouteLabel(const Router& route);

// A result that is either a value or an error, never both.
template <class T>
struct [[nodiscard]] OrError {
  std::shared_ptr<const T> value;
  platform::errors::ErrorPtr error;
};

// The route table. Construction files the routes in the given order:
//  - a url with none of the characters \ . + * ? ( ) | [ ] { } ^ $ is exact, and a
//    later exact route with the same url replaces the earlier one;
//  - any other url is compiled as an RE2 expression (case-sensitive, "." does not
//    match a line break); one that does not compile is logged as the plain line
//    "路由 <url> 装载异常 <error>" and left out.
class Manager {
 public:
  explicit Manager(const std::vector<std::shared_ptr<const Router>>& routes);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The route for a (percent-decoded, normalised) path: the exact route if there
  // is one, else a pattern route whose expression matches somewhere inside the
  // path (any one when several do). That candidate is returned when its Status is
  // 1; otherwise, or without a candidate, the error 1004 "未找到请求地址<path>".
  [[nodiscard]] OrError<Router> GetRouterRule(std::string_view path) const;

  // Looks up r's path and stores a GContext under "zxCtx": with the found route,
  // or with an empty route record when the lookup failed. Returns the lookup's
  // error, or null.
  [[nodiscard]] platform::errors::ErrorPtr InfusionContext(platform::http::Request& r) const;

  // Every row the table was built from, served or not, in their order.
  [[nodiscard]] const std::vector<std::shared_ptr<const Router>>& Rows() const { return rows; }
  // The limiter of every row the table was built from, served or not.
  [[nodiscard]] const std::vector<std::shared_ptr<const util::ReqLimit>>& Limiters() const { return limiters; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct Patterns;

  // The exact route for the path, else the first matching pattern route; null for none.
  const std::shared_ptr<const Router>* findCandidate(std::string_view path) const;

  std::unordered_map<std::string, std::shared_ptr<const Router>, StringHash, std::equal_to<>>
      eqRouters;
  std::unique_ptr<const Patterns> regexRouter;
  std::vector<std::shared_ptr<const Router>> rows;
  std::vector<std::shared_ptr<const util::ReqLimit>> limiters;
};

// The route table in force: requests take the current one; Reload builds a
// new one aside and swaps it in for the requests that come after.
class Routes {
 public:
  explicit Routes(std::shared_ptr<const Manager> table);
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // The table in force; it stays valid for as long as the caller holds it.
  [[nodiscard]] std::shared_ptr<const Manager> Current() const { return current_.load(); }

  // Reads front_proxy again on `db` and, when that gives rows, brings the slot
  // lists to the new table (util::ResizeAll: every list becomes its new
  // pool_size less the slots held under live leases, a removed route's list
  // and leases are deleted and its requests still in flight give nothing
  // back) and swaps the new table in. A failed query, no rows or a Redis
  // failure keeps the current table. Either way one log line says what
  // happened ("route table reloaded: ..." at info level with the routes
  // added, resized and removed, or "route table reload failed, ..." at error
  // level with why) and gateway_config_reloads_total counts it. Blocking:
  // never on an I/O thread. One Reload or Tend runs at a time.
  void Reload(zxbase::mysql::Mysql& db);

  // util::TendAll on the lists of the table in force, never while a Reload
  // runs: lists Redis lost are made afresh (the plain line "slot lists
  // refilled: ..." names them), and the slots of expired leases come back,
  // counted in gateway_slots_reaped_total{route} and logged. False when Redis
  // did not take every script. Blocking.
  [[nodiscard]] bool Tend();

 private:
  std::mutex mu_;  // one Reload or Tend at a time
  std::atomic<std::shared_ptr<const Manager>> current_;
};

// The request context record.
struct GContext {
  std::shared_ptr<const Router> RouterRule;  // the matched route, or an empty route record
  // The appid whose signature the caller check verified for this request;
  // empty when the check did not verify one (an open path shape skips it).
  // Billing charges this appid and no other.
  std::string VerifiedAppid;
};

// The request context key of the GContext.
inline constexpr std::string_view kContextKey = "zxCtx";

// Loads the table with "SELECT * FROM front_proxy" on `db`. For every row, in
// the order the rows arrive, the route's limiter (key from `id`, size from
// `pool_size`) is reset with ReqLimit::Init, whatever the row's status and
// before its url is judged; then the routes are filed as Manager describes. A
// missing column or a NULL reads as "" or 0. A failed query or no rows gives
// the plain error "未发现可用路由": the caller logs it at FATAL level and ends
// the process with exit status 1. Blocking; for start-up only.
[[nodiscard]] OrError<Manager> InitRouterManager(zxbase::mysql::Mysql& db);
// The same on the process's MySQL handle.
[[nodiscard]] OrError<Manager> InitRouterManager();

// The problems of `db`'s front_proxy as a route table, one text each, found
// without touching any slot list: a failed query or no rows ("未发现可用路由"),
// a url that does not compile as an expression, a server that is not an
// http(s) URL with a host, and a url used by more than one row. Blocking.
[[nodiscard]] std::vector<std::string> CheckRouteTable(zxbase::mysql::Mysql& db);

// Why `url` cannot be a pattern route: the compiler's error text; empty for an
// exact url or an expression that compiles.
[[nodiscard]] std::string PatternError(std::string_view url);

// The GContext of a request: the stored one; a new one with an empty route
// record (Price 0, no limiter) when none is stored (it is not stored then).
// Only InfusionContext stores under "zxCtx"; the request record hands out
// values by type, so a value of another type there reads as none stored.
[[nodiscard]] std::shared_ptr<GContext> GetGContext(const platform::http::Request& r);

// The route-lookup middleware: stores what the current table's
// InfusionContext(r) returns in the error slot (emptying it when the lookup
// succeeded) and always calls the next step.
[[nodiscard]] platform::http::Step RouteLookup(std::shared_ptr<const Routes> routes);

}  // namespace router
