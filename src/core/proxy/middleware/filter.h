#pragma once
// The signature and balance check, the third middleware of the pipeline.
//
//   server.Use(middleware::FilterHandler(db::GateWatMySql()));
//
// A request passes when its path has an open shape (see IsOpenPath), or when
// it names an `appid` (first query value), carries `timestamp` and `sign`
// headers, the account exists in `user`, the sign equals the uppercase MD5 of
// appid, timestamp and the account's secret key, and, on a priced route, the
// account's amount covers the price, and, with a signature window above zero,
// the timestamp is within it and the sign has not been used (see replay.h).
// Otherwise the check stores its coded error (1005 "appid"/"timestamp"/"sign",
// 1006 "appid", 1001, 1002 with the balance, or 1003 when Redis cannot tell a
// replay) and ends the chain. A caller whose signature matched is recorded in
// the request's GContext (VerifiedAppid), which is what billing charges (a
// request that a later check stops never reaches billing); an open-shape
// request is not recorded, and so never charged.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "platform/errors/errors.h"
#include "platform/http/request.h"

namespace zxbase::mysql {
class Mysql;
}

namespace middleware {

// The check itself: the error to store, or null when the request passes.
// Reads the account with "select * from user where appid=?" on `db`.
[[nodiscard]] boost::asio::awaitable<platform::errors::ErrorPtr> filterBefore(
    platform::http::Request& r, zxbase::mysql::Mysql& db,
    std::chrono::milliseconds signatureWindow = {});

// The middleware: stores filterBefore's error and stops, or calls the next
// step. `db` must outlive every request.
[[nodiscard]] platform::http::Step FilterHandler(zxbase::mysql::Mysql& db,
                                                 std::chrono::milliseconds signatureWindow = {});

}  // namespace middleware
