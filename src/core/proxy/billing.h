#pragma once
// Billing on a backend reply: whether a priced route's reply counts as a
// success, and (once the forwarding hook is wired) the charge itself.
//
//   auto v = proxy::JudgeReplyBody(R"({"error_code":0,"data":1})");
//   v.success;  // true: the call is to be charged
//   v.log;      // "" (nothing to log)
//
// A reply body is judged by its first JSON value alone: it must be an object
// whose member `error_code` converts to 0 by zxbase::ToInt64 (null, false,
// "0" and 0.4 all do).

#include <string>
#include <string_view>

namespace proxy {

struct ReplyVerdict {
  bool success = false;
  std::string log;  // the error line to write, or "" for none
};

// "ChangeError" and the decoder's text for a body that is not JSON;
// "ChangeError：缺少error_code" for a value that is not an object or lacks
// `error_code`; no log line for a non-zero `error_code`.
[[nodiscard]] ReplyVerdict JudgeReplyBody(std::string_view body);

}  // namespace proxy
