/*
 * Builds the request pipeline at start-up and records how requests end. The route table is loaded
 * first, since the lookup step is bound to it; the steps are then added in the order the requests
 * meet them, with the forwarding handler last. Two callbacks registered on the server feed the
 * metrics and the optional access log, one for completed requests and one for those refused before
 * routing. The returned table holder is the same object the lookup step reads.
 */
#include "core/proxy/server.h"

#include <chrono>
#include <memory>

#include "common/db/db.h"
#include "core/idempotency/idempotency.h"
#include "core/proxy/billing.h"
#include "core/proxy/middleware/balance.h"
#include "core/proxy/middleware/error_handler.h"
#include "core/proxy/middleware/filter.h"
#include "core/proxy/proxy_handler.h"
#include "core/proxy/proxyClient/transport.h"
#include "core/router/router.h"
#include "platform/metrics/metrics.h"
#include "zxlog/zxlog.h"

namespace proxy {
namespace {

// Once a reply has gone out: the request in the metrics and, when asked
// for, its access-log record (never the sign header or a body).
void recordCompletion(bool accessLog, platform::http::Request& r, const platform::http::Completion& done) {
  // Works for a request answered before the route lookup too: GetGContext then supplies an empty
  // context, so the dereference holds.
  const std::string route = router::RouteLabel(*router::GetGContext(r)->RouterRule);
  // 0 stands for a request that ended without a stored error.
  const std::int64_t code = r.Error() ? platform::errors::CodeOf(r.Error()).code : 0;
  platform::metrics::CountRequest(route, code, done.took);
  if (!accessLog) return;
  // TallyOf creates a zeroed tally when forwarding never began, so such a request logs 0 attempts
  // and 0 charged.
  const std::shared_ptr<Tally> tally = TallyOf(r);
  zxlog::Ctx(r.TraceId())
      .WithField("method", r.Method())
      .WithField("path", r.Path())
      .WithField("route", route)
      .WithField("appid", r.QueryValue("appid"))
      .WithField("status", std::int64_t{done.status})
      .WithField("error_code", code)
      .WithField("charged", tally->charged)
      .WithField("attempts", tally->attempts)
      .WithField("duration", std::chrono::duration<double>(done.took).count())
      .WithField("bytes_in", static_cast<std::int64_t>(done.bytesIn))
      .WithField("bytes_out", static_cast<std::int64_t>(done.bytesOut))
      .WithField("client", r.ClientAddress())
      .Log(zxlog::Level::kInfo, "access");
}

// A request the HTTP layer refused before it had a route: in the metrics
// and, when asked for, an access-log record of what is known of it.
void recordRefusal(bool accessLog, const platform::http::Refusal& refused) {
  platform::metrics::CountHttpRefusal(refused.status);
  if (!accessLog) return;
  zxlog::Ctx()
      .WithField("route", std::string("none"))
      .WithField("status", std::int64_t{refused.status})
      .WithField("duration", std::chrono::duration<double>(refused.took).count())
      .WithField("bytes_out", static_cast<std::int64_t>(refused.bytesOut))
      .WithField("client", refused.client)
      .Log(zxlog::Level::kInfo, "access");
}

}  // namespace

std::shared_ptr<router::Routes> InitGateWayServer(const platform::trace::Span& root, platform::http::Server& server) {
  const platform::trace::Span span = root.Child("InitGateWayServer");

  router::OrError<router::Manager> table = router::InitRouterManager();
  // Ends the process, so the code below can rely on a loaded table.
  if (table.error) zxlog::Ctx(span.TraceIdHex()).FatalLine(table.error->Text());
  auto routes = std::make_shared<router::Routes>(table.value);

  zxbase::mysql::Mysql& mysql = db::GateWatMySql();
  // The flag is copied into the callback here, so a later change of the setting has no effect on
  // it.
  server.OnComplete([accessLog = server.Settings().AccessLog](platform::http::Request& r,
                                                             const platform::http::Completion& done) {
    recordCompletion(accessLog, r, done);
  });
  server.OnRefused([accessLog = server.Settings().AccessLog](const platform::http::Refusal& refused) {
    recordRefusal(accessLog, refused);
  });
  const middleware::CallerCheck callerCheck = middleware::CallerCheckFrom(server.Settings());
  server.Use(middleware::ErrorHandler(mysql));
  // The balance query answers before the route lookup: its path needs no route.
  if (!server.Settings().BalancePath.empty()) {
    server.Use(middleware::BalanceQuery(mysql, callerCheck, server.Settings().BalancePath));
  }
  server.Use(router::RouteLookup(routes));
  server.Use(middleware::FilterHandler(mysql, callerCheck));
  // Acts on the process-wide client; when unset, the client keeps its own default.
  if (const auto idle = server.Settings().MaxIdleConnsPerHost) proxyClient::transport().SetMaxIdlePerHost(*idle);
  // From the outside in: the idempotency step wraps the proxy handler, which calls the billing
  // hook on a backend reply before any of it reaches the caller. POST and GET share this one
  // handler.
  const auto handler =
      idempotency::Keyed(mysql, idempotency::FromServer(server.Settings()),
                         ProxyHandler(server.Settings().ForwardDelay, BillingHook(mysql, db::MysqlSettings().UnknownCharges, server.Settings().BalanceHeader)));
  server.Handle("POST", handler);
  server.Handle("GET", handler);
  return routes;
}

}  // namespace proxy
