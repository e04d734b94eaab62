#include "zxbase/common/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace zxbase {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

template <class F>
std::string floatText(F f) {
  // Shortest round trip in fixed notation needs at most ~330 characters for a double.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::int64_t truncate(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; every double below it fits after truncation.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The magnitude of a run of digits in `base`, saturating at UINT64_MAX;
// nothing when the run is empty or holds anything else.
std::optional<std::uint64_t> magnitude(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t m = 0;
  bool saturated = false;
  for (char c : digits) {
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    if (m > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                static_cast<std::uint64_t>(base)) {
      saturated = true;
    } else {
      m = m * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  return saturated ? std::numeric_limits<std::uint64_t>::max() : m;
}

std::int64_t withSign(std::uint64_t m, bool negative) {
  if (negative) {
    if (m >= static_cast<std::uint64_t>(kMax) + 1) return kMin;
    return -static_cast<std::int64_t>(m);
  }
  return m > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(m);
}

std::int64_t textToInt64(std::string_view s) {
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    if (auto m = magnitude(rest.substr(2), 16)) return withSign(*m, negative);
  }
  // A decimal integer may carry a sign of its own after the removed one.
  std::string_view digits = rest;
  bool innerNegative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    innerNegative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (auto m = magnitude(digits, 10)) return withSign(*m, negative != innerNegative);

  // The whole text as a decimal floating number; from_chars takes no leading '+'.
  std::string_view f = s;
  if (f.size() > 1 && f[0] == '+' && f[1] != '-' && f[1] != '+') f.remove_prefix(1);
  double d = 0;
  auto res = std::from_chars(f.data(), f.data() + f.size(), d, std::chars_format::general);
  if (res.ptr != f.data() + f.size()) return 0;
  if (res.ec == std::errc::result_out_of_range) {
    // A well-formed number too large or too small for a double: strtod gives
    // +-HUGE_VAL or a value near 0, which truncate() turns into the right result.
    d = std::strtod(std::string(f).c_str(), nullptr);
  } else if (res.ec != std::errc()) {
    return 0;
  }
  return truncate(d);
}

}  // namespace

std::string ToText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(float f) const { return floatText(f); }
    std::string operator()(double d) const { return floatText(d); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v);
}

std::int64_t ToInt64(const Value& v) {
  struct Visitor {
    std::int64_t operator()(std::monostate) const { return 0; }
    std::int64_t operator()(bool b) const { return b ? 1 : 0; }
    std::int64_t operator()(std::int64_t i) const { return i; }
    std::int64_t operator()(float f) const { return truncate(f); }
    std::int64_t operator()(double d) const { return truncate(d); }
    std::int64_t operator()(const std::string& s) const { return textToInt64(s); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace zxbase
