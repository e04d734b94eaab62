#pragma once
// The error responder, the outermost middleware: it runs the rest of the
// chain, and when the chain left an error in the error slot it logs it,
// records it in "thirdparty.log" on priced routes, and answers the caller
// with {"error_code":N,"error_msg":"..."} (flushed at once).
//
//   server.Use(middleware::ErrorHandler(db::GateWatMySql()));   // first of all middleware
//
// An error without a code is answered as 1000 with its text as detail. The
// row is written only when the request names an appid (read the server's
// way, see ServerParam) and the route the lookup gave the request (its
// GContext) has a positive price; its `header` holds the timestamp with the
// v1 sign, or with the v2 nonce (never a v2 signature, see V2HeaderColumn).
// It is written before the reply, unless
// MySQL takes longer than half a second: then the reply goes first and the
// row follows. At most RowsAtOnce(MaxOpenConns) rows are written at once in
// the process, so that they never hold the connections that account lookups
// and billing need: a row beyond that is dropped, and counted in
// gateway_failure_rows_dropped_total. For a caller whose signature the check
// did not verify (GContext::VerifiedAppid empty) the row's `param` keeps at
// most kUnverifiedParamCap bytes of the body (see CapParam). A raw query that
// cannot be decoded makes the responder fail, which the pipeline turns into
// the internal failure (status 500).

#include <cstdint>

#include "platform/http/request.h"

namespace zxbase::mysql {
class Mysql;
}

namespace middleware {

// Failure rows written at once, at most: a quarter of the handle's
// connections, at least one.
[[nodiscard]] std::int64_t RowsAtOnce(std::int64_t maxOpenConns);

// `db` must outlive every request.
[[nodiscard]] platform::http::Step ErrorHandler(zxbase::mysql::Mysql& db);

}  // namespace middleware
