/*
 * Writes field values and whole field maps as JSON, appending to the caller's string.
 * AppendJsonFields calls AppendJsonValue for each entry and passes its failure on at once, leaving
 * the object unclosed.
 */
#include "zxlog/jsontext.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zxlog {

std::optional<std::string> AppendJsonValue(std::string& out, const FieldValue& v) {
  if (const auto* text = std::get_if<std::string>(&v)) {
    AppendJsonString(out, *text);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else {
    double d = std::get<double>(v);
    // JSON has no notation for NaN or infinity, so both are turned away before to_chars, which
    // would print them as words.
    if (std::isnan(d)) return "json: unsupported value: NaN";
    if (std::isinf(d)) return d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 stays "0.1".
    out.append(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
  }
  return std::nullopt;
}

std::optional<std::string> AppendJsonFields(std::string& out, const Fields& fields) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    if (auto err = AppendJsonValue(out, value)) return err;
  }
  out.push_back('}');
  return std::nullopt;
}

}  // namespace zxlog
