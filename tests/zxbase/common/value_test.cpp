/*
 * Checks the two conversions out of Value, to text and to a 64-bit integer, each with a table of
 * inputs and exact results. Nothing in the tables is an error: an empty value gives an empty text
 * or 0, and input that cannot be read as a number gives 0.
 */
#include "zxbase/common/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zxbase {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct TextCase {
  Value value;
  std::string text;
};

TEST(ValueTest, ToText) {
  // Floating-point numbers are written without an exponent, at any size, with the fewest digits
  // that still identify them: 1e-7 becomes 0.0000001, while 0.1 + 0.2 keeps its 17 digits because
  // it is a different double from 0.3.
  const TextCase cases[] = {
      {Value{}, ""},
      {std::string("abc 中文"), "abc 中文"},
      {std::string(""), ""},
      {std::int64_t{0}, "0"},
      {std::int64_t{-42}, "-42"},
      {kMin, "-9223372036854775808"},
      {true, "true"},
      {false, "false"},
      {100.0, "100"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      // a 32-bit float is shortest at its own width, not widened to double
      {0.1f, "0.1"},
      {3.14f, "3.14"},
      {16777216.0f, "16777216"},
      {1e10f, "10000000000"},
  };
  for (const auto& c : cases) {
    // The index tells which alternative was held, since 0.1 as float and as double expect the same
    // text.
    EXPECT_EQ(ToText(c.value), c.text) << "variant index " << c.value.index();
  }
}

struct IntCase {
  Value value;
  std::int64_t want;
};

TEST(ValueTest, ToInt64) {
  // One sign is taken off before the rest is read: "--5" loses a minus, the remaining -5 is
  // negated, and the result is 5. Hexadecimal is recognised only after that, so "0x-1" gives 0.
  // Fractions are cut towards zero, exponents are applied first ("-1.5e2" is -150), and values out
  // of range stop at kMin or kMax.
  const IntCase cases[] = {
      {Value{}, 0},
      {true, 1},
      {false, 0},
      {std::int64_t{-7}, -7},
      {3.9, 3},
      {-3.9, -3},
      {2.5f, 2},
      {-2.5f, -2},
      // texts: the examples of the conversion rules
      {std::string("42"), 42},
      {std::string("-0x1F"), -31},
      {std::string("3.9"), 3},
      {std::string("-3.9"), -3},
      {std::string("1e3"), 1000},
      {std::string("12abc"), 0},
      {std::string(" 7"), 0},
      {std::string("7 "), 0},
      {std::string(""), 0},
      // hexadecimal after one removed sign
      {std::string("0x1F"), 31},
      {std::string("+0X1f"), 31},
      {std::string("0x"), 0},
      {std::string("0xg1"), 0},
      {std::string("0x-1"), 0},
      // decimals and signs
      {std::string("+42"), 42},
      {std::string("-42"), -42},
      {std::string("007"), 7},
      {std::string("--5"), 5},
      {std::string("-+5"), -5},
      {std::string("-"), 0},
      {std::string("+"), 0},
      {std::string("+3.9"), 3},
      {std::string("12.50"), 12},
      {std::string("-1.5e2"), -150},
      {std::string("2.5E-1"), 0},
      {std::string(".5"), 0},
      {std::string("abc"), 0},
      {std::string("0x1.8p1"), 0},
      {std::string("true"), 0},
      // limits: inside exactly, outside saturated
      {std::string("9223372036854775807"), kMax},
      {std::string("-9223372036854775808"), kMin},
      {std::string("9223372036854775808"), kMax},
      {std::string("18446744073709551615"), kMax},
      {std::string("-99999999999999999999999"), kMin},
      {std::string("0x7fffffffffffffff"), kMax},
      {std::string("-0x8000000000000000"), kMin},
      {std::string("0xffffffffffffffffff"), kMax},
      {std::string("1e400"), kMax},
      {std::string("-1e400"), kMin},
      {std::string("1e-400"), 0},
      {std::string("nan"), 0},
      {std::string("inf"), kMax},
      {1e300, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::infinity(), kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToInt64(c.value), c.want) << "text form: " << ToText(c.value);
  }
}

}  // namespace
}  // namespace zxbase
