/*
 * Runs one table of texts through the string writer in both escape modes and compares the
 * resulting bytes with literals. The writer is called on a string that already holds an x, so an
 * implementation that cleared its target would fail every row.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace json = platform::json;

namespace {

std::string encode(std::string_view s, json::Escapes escapes) {
  std::string out = "x";  // appended to, never replaced
  json::AppendString(out, s, escapes);
  return out;
}

// What the reply writer and the logger each make of the same text: alike in
// ASCII, apart beyond it.
TEST(AppendString, BothEscapeModes) {
  struct Case {
    const char* name;
    std::string in;
    const char* standard;
    const char* log;
  };
  const Case cases[] = {
      {"empty", "", R"(x"")", R"(x"")"},
      {"html and json specials", "<a href=\"x\">&\\", R"(x"\u003ca href=\"x\"\u003e\u0026\\")",
       R"(x"\u003ca href=\"x\"\u003e\u0026\\")"},
      {"control characters", std::string("\n\r\t\b\f\x01\x1f\x7f", 8) + std::string(1, '\0'),
       R"(x"\n\r\t\u0008\u000c\u0001\u001f)" "\x7f" R"(\u0000")",
       R"(x"\n\r\t\u0008\u000c\u0001\u001f)" "\x7f" R"(\u0000")"},
      {"valid UTF-8 of every length", "é中😀", "x\"é中😀\"", "x\"é中😀\""},
      {"line and paragraph separators", "a\u2028b\u2029c", "x\"a\u2028b\u2029c\"", R"(x"a\u2028b\u2029c")"},
      {"a stray continuation byte and a bad lead byte", "a\x80" "b\xff", "x\"a\x80" "b\xff\"", R"(x"a\ufffdb\ufffd")"},
      {"a sequence cut short, then text", "\xe4\xb8" "a", "x\"\xe4\xb8" "a\"", R"(x"\ufffd\ufffda")"},
      {"a sequence cut by the end", "中\xe4", "x\"中\xe4\"", R"(x"中\ufffd")"},
      {"overlong and surrogate forms", "\xc0\xaf\xed\xa0\x80", "x\"\xc0\xaf\xed\xa0\x80\"",
       R"(x"\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "x\"\xf4\x90\x80\x80\"", R"(x"\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in, json::Escapes::kStandard), c.standard) << c.name;
    EXPECT_EQ(encode(c.in, json::Escapes::kLog), c.log) << c.name;
  }
}

}  // namespace
