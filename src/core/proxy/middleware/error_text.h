#pragma once
// The texts that the error responder builds from a failed request's code
// record: the caller's message, the log row's message, the error log line,
// the `header` and `param` columns of the log row, and the time written into
// log rows.
//
//   auto t = middleware::ErrorMessages({1002, "余额不足", "35"});
//   t.reply;  // "余额不足"
//   t.row;    // "余额不足，35"
//   middleware::HeaderColumn("1718000000", "AB12");  // {"timestamp":1718000000,"sign":"AB12"}
//   middleware::CapParam(std::string(100, 'a'), 40);  // 17 × 'a' then "...[cut from 100 bytes]"

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace middleware {

struct ErrorTexts {
  std::string reply;  // the reply's error_msg
  std::string row;    // the log row's error_msg
};

// A message holding "%s" gets the detail in its place (both texts). Otherwise
// the reply is the message, and the row is the message alone when the detail
// is the empty text, else the message, "，" and the detail ("" for nothing).
[[nodiscard]] ErrorTexts ErrorMessages(const platform::errors::CodeRecord& record);

// The code record a stored error is answered with: its own, or for an error
// without a code {1000, message of 1000, the error's text}.
[[nodiscard]] platform::errors::CodeRecord AnsweredRecord(const platform::errors::ErrorPtr& err);

// The error reply's body: {"error_code":N,"error_msg":"<reply text>"}, compact.
[[nodiscard]] std::string ErrorReplyBody(const platform::errors::CodeRecord& record);

// "appid path code message detail", the message unformatted, a detail of
// nothing as "<nil>".
[[nodiscard]] std::string ErrorLogLine(std::string_view appid, std::string_view path,
                                       const platform::errors::CodeRecord& record);

// {"timestamp":T,"sign":"S"}: S JSON-escaped; T as it is when it is a JSON
// decimal number (digits with an optional minus and fraction), otherwise as an
// escaped JSON string, so the column is valid JSON whatever the caller sent.
[[nodiscard]] std::string HeaderColumn(std::string_view timestamp, std::string_view sign);
// The column of a call signed with v2: {"timestamp":T,"nonce":"N"}, T as
// above. The signature itself is never kept.
[[nodiscard]] std::string V2HeaderColumn(std::string_view timestamp, std::string_view nonce);

// The most of a body that a failure row keeps for a caller whose signature
// was not verified.
inline constexpr std::size_t kUnverifiedParamCap = 64 * 1024;

// `body` as a row's `param` within `cap` bytes: unchanged when it fits,
// otherwise its first bytes and then the marker "...[cut from N bytes]" (N
// the body's whole size), `cap` bytes in all (the marker alone when `cap` is
// smaller than it).
[[nodiscard]] std::string CapParam(std::string body, std::size_t cap);

// The `create_time` of log rows: local time as yyyy-mm-dd hh:mm:ss.
[[nodiscard]] std::string RowTime(std::chrono::system_clock::time_point t);

}  // namespace middleware
