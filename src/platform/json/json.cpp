#include "platform/json/json.h"

namespace platform::json {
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

bool escapedAscii(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// Length of the sequence at the start of `s` that is copied as it is; 0 when
// the first character needs an escape or a replacement.
std::size_t plainLength(std::string_view s, Escapes escapes) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return escapedAscii(c) ? 0 : 1;
  if (escapes == Escapes::kStandard) return 1;
  unsigned cp = 0;
  std::size_t n = utf8Length(s, cp);
  return cp == 0x2028 || cp == 0x2029 ? 0 : n;
}

// Appends the escaped form of the character at the start of `s`, one for which
// plainLength() is 0; returns the bytes it took.
std::size_t appendEscape(std::string& out, std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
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

void AppendString(std::string& out, std::string_view s, Escapes escapes) {
  out.push_back('"');
  while (!s.empty()) {
    // The longest run that needs no escape goes in one piece.
    std::size_t run = 0;
    while (run < s.size()) {
      std::size_t n = plainLength(s.substr(run), escapes);
      if (n == 0) break;
      run += n;
    }
    out.append(s.substr(0, run));
    s.remove_prefix(run);
    if (!s.empty()) s.remove_prefix(appendEscape(out, s));
  }
  out.push_back('"');
}

}  // namespace platform::json
