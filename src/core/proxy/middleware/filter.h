#pragma once
// The signature and balance check, the third middleware of the pipeline.
//
//   server.Use(middleware::FilterHandler(db::GateWatMySql(), middleware::CallerCheckFrom(settings)));
//
// A request passes when its path has an open shape (see IsOpenPath), or when
// it names an `appid` (first query value), carries a signature of a scheme
// the server accepts, the account exists in `user`, the signature is the
// account's, and, on a priced route, the account's amount covers the price,
// and, with a signature window above zero, the timestamp is within it and
// the v1 sign or v2 nonce has not been used (see replay.h). The schemes:
//  - v2, an `Authorization: GW2-HMAC-SHA256 …` header (signature_v2.h) whose
//    appid is the query's, over the request as sent, its body included (the
//    body is read here, up to the server's ClientMaxBodySize, and put back
//    for the steps after);
//  - v1, the `timestamp` and `sign` headers: the uppercase MD5 of appid,
//    timestamp and the account's secret key; used when the request carries
//    no v2 header (or v2 is off).
// Otherwise the check stores its coded error (1005 "appid"/"timestamp"/
// "sign", or for v2 "appid"/"timestamp"/"nonce"/"signature" missing from
// the header, or "Authorization" when only v2 is accepted and none came;
// 1006 "appid"; 1001 for a signature that is not the account's, malformed,
// of another appid or over a body not read whole; 1002 with the balance; or
// 1003 when Redis cannot tell a replay) and ends the chain. A caller whose
// signature matched is recorded in the request's GContext (VerifiedAppid),
// which is what billing charges (a request that a later check stops never
// reaches billing); an open-shape request is not recorded, and so never
// charged.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/settings.h"

namespace zxbase::mysql {
class Mysql;
}

namespace middleware {

// What the check accepts.
struct CallerCheck {
  std::chrono::milliseconds signatureWindow{0};  // 0: no timestamp or replay check
  platform::http::ServerSettings::SignatureSchemes schemes;
};
[[nodiscard]] CallerCheck CallerCheckFrom(const platform::http::ServerSettings& s);

// The outcome of checking a caller: the error, or null and the account's amount.
struct Verified {
  platform::errors::ErrorPtr error;
  std::int64_t amount = 0;
};

// The check without the open shapes: the caller named by the query's appid,
// proven by its signature, its balance against the price of the request's
// route (none without a route). Reads the account with
// "select * from user where appid=?" on `db`, one read shared by the
// requests of this thread that wait for the same account
// (zxbase::mysql::Mysql::SelectShared).
[[nodiscard]] boost::asio::awaitable<Verified> VerifyCaller(platform::http::Request& r, zxbase::mysql::Mysql& db,
                                                            CallerCheck check);

// The check itself: the error to store, or null when the request passes.
[[nodiscard]] boost::asio::awaitable<platform::errors::ErrorPtr> filterBefore(platform::http::Request& r,
                                                                            zxbase::mysql::Mysql& db,
                                                                            CallerCheck check = {});

// The middleware: stores filterBefore's error and stops, or calls the next
// step. `db` must outlive every request.
[[nodiscard]] platform::http::Step FilterHandler(zxbase::mysql::Mysql& db, CallerCheck check = {});

}  // namespace middleware
