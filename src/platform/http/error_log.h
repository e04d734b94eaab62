#pragma once
// Internal to the server: the error-log line of a request that ended with an
// error in its slot, as the server writes it to standard output once the
// reply has gone out.
//
//   2024-09-10 08:39:07.123 [ERRO] {<trace id>} 200 "GET http host /a?b HTTP/1.1" 0.002, 10.0.0.1,
//   "<referer>", "<user agent>", 1005, "缺少参数：%s", "appid"
//   Stack:
//     <one frame per line, innermost first>
//
// (one line up to "Stack:"; there is no "Stack:" section for an error
// without a captured stack). Texts that come from the caller are escaped
// (control bytes, quote and backslash), so no value can end the line or fake
// a field.

#include <chrono>
#include <string>

#include "platform/http/request.h"

namespace platform::http {

// The error-log line of `r`, which holds an error, without a final line
// feed. `took` is the time from the request's head to its reply.
[[nodiscard]] std::string ErrorLogLine(Request& r, std::chrono::steady_clock::duration took);

}  // namespace platform::http
