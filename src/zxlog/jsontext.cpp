#include "zxlog/jsontext.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zxlog {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xf]);
  out.push_back(kHex[(cp >> 8) & 0xf]);
  out.push_back(kHex[(cp >> 4) & 0xf]);
  out.push_back(kHex[cp & 0xf]);
}

// Length of the valid UTF-8 sequence at the start of `s` (at least one byte
// available), or 0 when it is not valid.
std::size_t utf8Length(std::string_view s, unsigned& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned c = b(0);
  std::size_t n;
  unsigned min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Length of the sequence at the start of `s` that is copied as it is: ASCII
// that needs no escape, or one valid UTF-8 sequence other than U+2028 and
// U+2029. 0 when the first character needs an escape or a replacement.
std::size_t plainLength(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    bool escaped = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    return escaped ? 0 : 1;
  }
  unsigned cp = 0;
  std::size_t n = utf8Length(s, cp);
  return cp == 0x2028 || cp == 0x2029 ? 0 : n;
}

// Appends the escaped form of the character at the start of `s`, one for which
// plainLength() is 0; returns the bytes it took.
std::size_t appendEscape(std::string& out, std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendU(out, c);  // other control characters and <, >, &
    }
    return 1;
  }
  unsigned cp = 0;
  std::size_t n = utf8Length(s, cp);
  if (n == 0) {
    out += "\\ufffd";
    return 1;
  }
  appendU(out, cp);  // U+2028 or U+2029
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    // The longest run that needs no escape goes in one piece.
    std::size_t run = 0;
    while (run < s.size()) {
      std::size_t n = plainLength(s.substr(run));
      if (n == 0) break;
      run += n;
    }
    out.append(s.substr(0, run));
    s.remove_prefix(run);
    if (!s.empty()) s.remove_prefix(appendEscape(out, s));
  }
  out.push_back('"');
}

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
    if (std::isnan(d)) return "json: unsupported value: NaN";
    if (std::isinf(d)) return d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
    char buf[64];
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
