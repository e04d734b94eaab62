#pragma once
// The signed balance query: a GET to the configured path (server.balancePath)
// with a valid signature (v1 or v2, see filter.h) for the query's appid is
// answered {"amount":N,"appid":"…"} with that account's balance, by this
// middleware itself: it is not routed, forwarded or charged and takes no
// slot. A failed check leaves its usual code in the error slot (1005, 1006,
// 1001; 1003 when Redis cannot tell a replay) for the error responder; no
// failure row is written, the query having no priced route. Other requests
// go on down the chain.
//
//   server.Use(middleware::ErrorHandler(db));
//   server.Use(middleware::BalanceQuery(db, middleware::CallerCheckFrom(settings), "/balance"));
//   server.Use(router::RouteLookup(routes));

#include <string>

#include "core/proxy/middleware/filter.h"
#include "platform/http/request.h"

namespace zxbase::mysql {
class Mysql;
}

namespace middleware {

// `path` is a normalised path (as Request::Path gives); `db` must outlive
// every request.
[[nodiscard]] platform::http::Step BalanceQuery(zxbase::mysql::Mysql& db, CallerCheck check, std::string path);

}  // namespace middleware
