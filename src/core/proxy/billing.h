#pragma once
// Billing on a backend reply: the response-modification hook that the proxy
// handler installs for each request. A reply passes when its status is 200
// and, on a priced route, its body's first JSON value is an object whose
// `error_code` converts to 0; the route's price is then deducted from
// thirdparty.user and the call recorded in thirdparty.log, in one
// transaction ("计费处理"). Anything else refuses the reply with the plain
// error "RespError_1007", or "RespError_1002" when the deduction would take
// the balance below zero (the transaction is then rolled back).
//
//   server.Handle("POST", proxy::ProxyHandler(delay, proxy::BillingHook(db::GateWatMySql())));
//
//   auto v = proxy::JudgeReplyBody(R"({"error_code":0,"data":1})");  // v.success, v.log == ""
//
// Only the appid recorded as verified in the request's GContext is charged;
// a request without one (an open path shape, which skips the caller check)
// passes like one on a free route.
// Free routes pass every 200 reply untouched and unread. A priced reply is
// held in memory once; a body that could not be read whole is never charged.

#include <string>
#include <string_view>

#include "core/proxy/proxy_handler.h"

namespace zxbase::mysql {
class Mysql;
}

namespace proxy {

struct ReplyVerdict {
  bool success = false;
  std::string log;  // the error line to write, or "" for none
};

// Judges a priced reply's body by its first JSON value (what follows it is
// not read): success when it is an object whose `error_code` converts to 0
// by zxbase::ToInt64 (null, false, "0" and 0.4 all do). Logs
// "ChangeError"+decoder text for a body that is not JSON and
// "ChangeError：缺少error_code" for a value that is not an object or lacks
// `error_code`; nothing for a non-zero code.
[[nodiscard]] ReplyVerdict JudgeReplyBody(std::string_view body);

// The billing hook for ProxyHandler, charging through `db` (which must
// outlive every request). Log lines carry the request's trace id.
[[nodiscard]] ModifyResponseFactory BillingHook(zxbase::mysql::Mysql& db);

}  // namespace proxy
