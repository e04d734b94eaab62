/*
 * Builds strings from a code record and from request headers, keeping no state between calls.
 * AnsweredRecord comes first: its record is what the error handler passes to ErrorLogLine,
 * ErrorMessages and ErrorReplyBody, so log line, row and reply carry the same code. ErrorReplyBody
 * calls ErrorMessages itself and takes only the reply text. The two header columns share one JSON
 * builder, which decides whether the timestamp can stand unquoted.
 */
#include "core/proxy/middleware/error_text.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <ctime>

#include "common/gatecode/gatecode.h"
#include "platform/http/request.h"
#include "zxbase/mysql/mysql.h"

namespace middleware {
namespace {

constexpr std::string_view kPlaceholder = "%s";
constexpr std::string_view kFullWidthComma = "，";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A JSON number without exponent: -?(0|[1-9][0-9]*)(\.[0-9]+)?
bool isDecimalNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  // An empty text or a lone "-" ends here, as at least one digit is required.
  if (i >= s.size() || !isDigit(s[i])) return false;
  // A leading zero must be the whole integer part: "007" stops after the first 0 and fails the
  // final length test, while "0.5" goes on to its fraction.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i == s.size();
}

}  // namespace

ErrorTexts ErrorMessages(const platform::errors::CodeRecord& record) {
  const std::string detail = record.detail.value_or(std::string());
  // Only the first "%s" is replaced, and a "%s" inside the detail is not expanded again.
  if (auto at = record.message.find(kPlaceholder); at != std::string::npos) {
    std::string text = record.message;
    text.replace(at, kPlaceholder.size(), detail);
    return {text, text};
  }
  // Tests record.detail, since `detail` has already turned an absent value into "" and the two
  // cases give different rows.
  if (record.detail && record.detail->empty()) return {record.message, record.message};
  std::string row = record.message;
  row.append(kFullWidthComma).append(detail);
  return {record.message, std::move(row)};
}

platform::errors::CodeRecord AnsweredRecord(const platform::errors::ErrorPtr& err) {
  platform::errors::CodeRecord record = platform::errors::CodeOf(err);
  // Dereferences `err`, so it must not be null; ErrorHandler returns before this call when there
  // is no error.
  if (record == platform::errors::NilCode()) record = {1000, gatecode::String(1000), err->Text()};
  return record;
}

std::string ErrorReplyBody(const platform::errors::CodeRecord& record) {
  boost::json::object reply;
  reply["error_code"] = record.code;
  reply["error_msg"] = ErrorMessages(record).reply;
  return platform::http::EncodeJson(reply);
}

std::string ErrorLogLine(std::string_view appid, std::string_view path,
                         const platform::errors::CodeRecord& record) {
  std::string line;
  line.append(appid).append(" ").append(path).append(" ").append(std::to_string(record.code));
  line.append(" ").append(record.message).append(" ");
  line.append(record.detail ? *record.detail : std::string("<nil>"));
  return line;
}

namespace {

// {"timestamp":T,"<name>":"<value>"}, T as HeaderColumn says.
std::string headerColumn(std::string_view timestamp, std::string_view name, std::string_view value) {
  std::string out = R"({"timestamp":)";
  // A number is copied digit for digit, so 1718000000 stays unquoted while "1e5" or "" becomes a
  // string. `name` is not escaped and must be a plain literal.
  out.append(isDecimalNumber(timestamp) ? std::string(timestamp)
                                        : boost::json::serialize(timestamp));
  out.append(",\"").append(name).append("\":").append(boost::json::serialize(value)).append("}");
  return out;
}

}  // namespace

std::string HeaderColumn(std::string_view timestamp, std::string_view sign) {
  return headerColumn(timestamp, "sign", sign);
}

std::string V2HeaderColumn(std::string_view timestamp, std::string_view nonce) {
  return headerColumn(timestamp, "nonce", nonce);
}

std::string CapParam(std::string body, std::size_t cap) {
  if (body.size() <= cap) return body;  // no copy
  return zxbase::mysql::CutText(body, cap);
}

std::string RowTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // The _r form fills the caller's struct, so threads do not share a static result.
  localtime_r(&secs, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace middleware
