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

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      std::size_t n = 1;
      while (n < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[n]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') break;
        ++n;
      }
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendU(out, c);  // other control characters and <, >, &
      }
      s.remove_prefix(1);
      continue;
    }
    unsigned cp = 0;
    std::size_t n = utf8Length(s, cp);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
    } else if (cp == 0x2028 || cp == 0x2029) {
      appendU(out, cp);
      s.remove_prefix(n);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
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
