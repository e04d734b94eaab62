#include "core/proxy/server.h"

#include <memory>

#include "common/db/db.h"
#include "core/proxy/billing.h"
#include "core/proxy/middleware/error_handler.h"
#include "core/proxy/middleware/filter.h"
#include "core/proxy/proxy_handler.h"
#include "core/proxy/proxyClient/transport.h"
#include "core/router/router.h"
#include "zxlog/zxlog.h"

namespace proxy {

void InitGateWayServer(const platform::trace::Span& root, platform::http::Server& server) {
  const platform::trace::Span span = root.Child("InitGateWayServer");

  router::OrError<router::Manager> table = router::InitRouterManager();
  if (table.error) zxlog::Ctx(span.TraceIdHex()).FatalLine(table.error->Text());

  zxbase::mysql::Mysql& mysql = db::GateWatMySql();
  server.Use(middleware::ErrorHandler(table.value, mysql));
  server.Use(router::RouteLookup(table.value));
  server.Use(middleware::FilterHandler(mysql, server.Settings().SignatureWindow));
  proxyClient::transport().SetMaxIdlePerHost(server.Settings().MaxIdleConnsPerHost);
  const auto handler = ProxyHandler(server.Settings().ForwardDelay, BillingHook(mysql));
  server.Handle("POST", handler);
  server.Handle("GET", handler);
}

}  // namespace proxy
