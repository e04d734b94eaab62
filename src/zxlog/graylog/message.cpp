/*
 * Turns a Message into the JSON text that the writers send. Text members go through one lambda
 * that also places the separators; the time stamp and the two field objects are appended directly
 * because they are not JSON strings. A field value without a JSON form ends the encoding early.
 */
#include <cstdio>

#include "zxlog/graylog/graylog.h"
#include "zxlog/jsontext.h"

namespace zxlog::graylog {
namespace {

// Seconds with the milliseconds as the shortest decimal: 1726000000.12
std::string seconds(std::int64_t ms) {
  // 1726000000120 splits into 1726000000 and 120, which prints as ".120" and is trimmed to ".12";
  // the zero padding keeps 5 ms as ".005".
  std::int64_t secs = ms / 1000;
  auto frac = static_cast<int>(ms % 1000);
  std::string out = std::to_string(secs);
  if (frac == 0) return out;
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", frac);
  std::string f = buf;
  while (f.back() == '0') f.pop_back();
  return out + f;
}

Err appendObjectOrNull(std::string& out, const Fields& fields) {
  if (fields.empty()) {
    out += "null";
    return std::nullopt;
  }
  return AppendJsonFields(out, fields);
}

}  // namespace

Err EncodeMessage(const Message& m, std::string& out) {
  out.clear();
  auto member = [&](std::string_view key, std::string_view text) {
    // An empty out marks the first member, so this relies on the clear() above.
    out += out.empty() ? "{" : ",";
    AppendJsonString(out, key);
    out.push_back(':');
    AppendJsonString(out, text);
  };
  member("version", m.Version);
  member("host", m.Host);
  member("pwd", m.Pwd);
  member("alias", m.Alias);
  member("short_message", m.Short);
  member("full_message", m.Full);
  member("traceId", m.TraceId);
  out += ",\"timestamp\":" + seconds(m.TimeUnixMs);
  member("level", std::to_string(m.Level));
  member("facility", m.Facility);
  out += ",\"extra\":";
  if (auto err = appendObjectOrNull(out, m.Extra)) return err;
  out += ",\"fields\":";
  if (auto err = appendObjectOrNull(out, m.Fields)) return err;
  out.push_back('}');
  return std::nullopt;
}

}  // namespace zxlog::graylog
