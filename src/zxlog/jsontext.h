#pragma once
// JSON text shared by the log line and the GELF message: strings escaped the
// way log pipelines expect (<, > and & as \u003c, \u003e, \u0026; U+2028 and
// U+2029 escaped; invalid UTF-8 replaced by U+FFFD: platform::json's log
// escapes) and field values.
//
//   std::string out;
//   zxlog::AppendJsonString(out, "a<b");            // "a\u003cb" with quotes
//   auto err = zxlog::AppendJsonFields(out, fields);  // {"k":1} or a failure text

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "zxlog/logger.h"

namespace zxlog {

// Appends `s` as a quoted JSON string.
inline void AppendJsonString(std::string& out, std::string_view s) {
  platform::json::AppendString(out, s, platform::json::Escapes::kLog);
}

// Appends `v` as JSON. Returns "json: unsupported value: NaN" (or +Inf, -Inf)
// for a number that has no JSON form; `out` is then left incomplete.
[[nodiscard]] std::optional<std::string> AppendJsonValue(std::string& out, const FieldValue& v);

// Appends `fields` as a JSON object with keys in ascending byte order.
[[nodiscard]] std::optional<std::string> AppendJsonFields(std::string& out, const Fields& fields);

}  // namespace zxlog
