/*
 * Finds each request's route in the table in force and stores it in the request, where later steps
 * and the completion recorder fetch it.
 */
#include <utility>

#include "core/router/router.h"

namespace router {
namespace {

// Holds an empty Router rather than a null pointer, so callers may dereference RouterRule
// unchecked.
std::shared_ptr<GContext> emptyContext() {
  return std::make_shared<GContext>(GContext{std::make_shared<const Router>(), {}});
}

boost::asio::awaitable<void> lookUpRoute(std::shared_ptr<const Manager> table, platform::http::Request& r) {
  // A failed lookup still goes on to Next(); the proxy handler returns early when it sees the
  // error.
  r.SetError(table->InfusionContext(r));
  table.reset();  // the request keeps its route, not the whole table
  co_await r.Next();
}

}  // namespace

platform::errors::ErrorPtr Manager::InfusionContext(platform::http::Request& r) const {
  platform::trace::Span span = r.StartSpan("InfusionContext");
  OrError<Router> found = GetRouterRule(r.Path());
  r.SetValue(
      std::string(kContextKey),
      found.value ? std::make_shared<GContext>(GContext{std::move(found.value), {}}) : emptyContext());
  span.End();
  return found.error;
}

std::shared_ptr<GContext> GetGContext(const platform::http::Request& r) {
  if (std::shared_ptr<GContext> stored = r.Value<GContext>(kContextKey)) return stored;
  // This fallback is not stored, so each such call returns a separate context.
  return emptyContext();
}

std::string RouteLabel(const Router& route) { return route.ReqLimit ? std::to_string(route.Id) : "none"; }

platform::http::Step RouteLookup(std::shared_ptr<const Routes> routes) {
  // Current() is asked per request, and the coroutine owns the table it gets.
  return [routes = std::move(routes)](platform::http::Request& r) { return lookUpRoute(routes->Current(), r); };
}

}  // namespace router
