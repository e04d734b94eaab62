#pragma once
// Billing on a backend reply: the response-modification hook that the proxy
// handler installs for each request. A reply passes when its status is 200
// and, on a priced route, its body's first JSON value is an object whose
// `error_code` converts to 0; the route's price is then deducted from
// thirdparty.user and the call recorded in thirdparty.log, in one
// transaction ("计费处理"). Anything else refuses the reply with code 1007,
// or 1002 when the deduction would take the balance below zero (the
// transaction is then rolled back).
//
//   server.Handle("POST", proxy::ProxyHandler(delay, proxy::BillingHook(db::GateWatMySql())));
//
//   auto v = proxy::JudgeReplyBody(R"({"error_code":0,"data":1})");  // v.success, v.log == ""
//
// Only the appid recorded as verified in the request's GContext is charged;
// a request without one (an open path shape, which skips the caller check)
// passes like one on a free route.
// Free routes pass every 200 reply untouched and unread. A priced reply is
// held in memory once (up to kJudgedBodyLimit); a body that could not be read
// whole is never charged. A gzip body, which the caller asked for, reaches the
// caller and the log row as the backend sent it, and is judged decoded.

#include <cstddef>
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

// The most of a priced reply held for its judgement: the bytes read, and the
// text a gzip body decodes to. A longer reply is not charged (1007).
inline constexpr std::size_t kJudgedBodyLimit = 64u << 20;

// Judges a priced reply's body as its caller will read it. With the
// Content-Encoding `encoding` "gzip" (any case) the body is decoded in memory
// first, stopping at `limit` bytes of text: a body that does not decode, or
// decodes past the limit, fails with a "ChangeError" line that says why.
// Any other body is judged as it is, by JudgeReplyBody.
[[nodiscard]] ReplyVerdict JudgeReply(std::string_view encoding, std::string_view body,
                                      std::size_t limit = kJudgedBodyLimit);

// What the caller is told when its charge's COMMIT went unanswered and
// could not be settled: code 1007 with this message, the log row's id in
// place of %s ("远端服务异常：扣费结果未知，记录号123").
inline constexpr std::string_view kUnknownOutcome = "远端服务异常：扣费结果未知，记录号%s";

// The billing hook for ProxyHandler, charging through `db` (which must
// outlive every request). Log lines carry the request's trace id. With a
// `balanceHeader` name, a charged reply carries that header with the
// balance read back inside the transaction.
//
// The billing row's `param` and `result` are cut (and marked) where the
// whole row would not fit the server's max_allowed_packet, so that a large
// reply is still charged. A COMMIT whose answer never came is settled before
// the caller is answered (zxbase::mysql::Mysql::RunTx): charged, the reply
// goes out; not charged, 1007. When MySQL cannot be reached to settle it, the
// caller gets 1007 with kUnknownOutcome, which names the log row's id as
// the error line does, gateway_charges_total{result="unknown"} counts it, and it is appended
// to the journal `unknownCharges` (common/journal) for gateway-admin.
// A transaction the server rolled back for a deadlock or a certification
// failure (1213, also at COMMIT), or that a node not ready (1047) or a lost
// link stopped before its COMMIT, is run again whole, up to 4 runs in all,
// each rerun counted in gateway_billing_retries_total.
[[nodiscard]] ResponseHook BillingHook(zxbase::mysql::Mysql& db, std::string unknownCharges,
                                       std::string balanceHeader = "");

}  // namespace proxy
