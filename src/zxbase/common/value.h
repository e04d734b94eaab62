#pragma once
// The value held by a row of a MySQL result and by a configuration setting,
// and the two conversions that every part of the gateway applies to such
// values: to text and to a signed 64-bit integer.
//
//   zxbase::Value v = std::string("-0x1F");
//   zxbase::ToInt64(v);               // -31
//   zxbase::ToText(0.25);             // "0.25"
//   zxbase::ToText(zxbase::Value{});  // "" (no value)
//
// Byte sequences are stored as text of the same bytes; mappings and lists
// from the configuration arrive as their JSON text.

#include <cstdint>
#include <string>
#include <variant>

namespace zxbase {

// No value (SQL NULL, absent setting), boolean, signed 64-bit integer,
// 32-bit float, 64-bit float, text.
using Value = std::variant<std::monostate, bool, std::int64_t, float, double, std::string>;

// No value gives "", a text itself, an integer its decimal digits, a boolean
// "true"/"false", a float the shortest decimal that reads back as the same
// number at its own width, in positional notation without exponent
// (1e21 gives "1000000000000000000000").
[[nodiscard]] std::string ToText(const Value& v);

// No value gives 0; an integer itself; a float is truncated toward zero; a
// boolean 1 or 0. A text: after one removed leading sign, "0x"/"0X" followed by
// hex digits, or a decimal integer; else the whole text read as a decimal
// floating number (exponent allowed) truncated toward zero; anything else 0.
// Results beyond the 64-bit range saturate at INT64_MIN / INT64_MAX; NaN gives 0.
[[nodiscard]] std::int64_t ToInt64(const Value& v);

}  // namespace zxbase
