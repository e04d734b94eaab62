#pragma once
// The JSON string encoder shared by the reply writer and the logger: quote,
// backslash and control characters escaped (\n, \r, \t, else \u00xx), and <, >
// and & written as \u003c, \u003e and \u0026 so that a text is safe inside
// HTML. Beyond ASCII the bytes go as they are; log lines escape more, so that
// every line is valid UTF-8 that no JavaScript reader splits.
//
//   std::string out;
//   platform::json::AppendString(out, "a<b");          // "a\u003cb" with quotes
//   platform::json::AppendString(out, "a\xffb", platform::json::Escapes::kLog);  // "a\ufffdb"

#include <string>
#include <string_view>

namespace platform::json {

enum class Escapes {
  kStandard,  // bytes beyond ASCII copied as they are
  kLog,       // also U+2028 and U+2029 escaped, and every byte that does not
              // start a valid UTF-8 sequence replaced by \ufffd
};

// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s, Escapes escapes = Escapes::kStandard);

}  // namespace platform::json
