/*
 * Checks what the operator typed before it is used in a query. Each public function returns an
 * error text that quotes the input, or an empty string when it is good. The two parsers write
 * their output only on success, so a caller's default survives a refusal.
 */
#include "admin/input.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

namespace admin {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ParseAmount(std::string_view text, Zero zero, std::int64_t& out) {
  const std::string shown = "amount \"" + std::string(text) + "\"";
  // from_chars alone would accept a leading minus and would stop quietly at the first other
  // character, so "-5" and "12x" are caught here.
  if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) {
    return shown + " is not a whole number of units (digits only, no sign or decimals)";
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits only, overflow is what is left to fail: 9223372036854775807 passes,
  // 9223372036854775808 does not.
  if (ec == std::errc::result_out_of_range || end != text.data() + text.size()) {
    return shown + " is too large (at most " +
           std::to_string(std::numeric_limits<std::int64_t>::max()) + ")";
  }
  if (value == 0 && zero == Zero::kRefused) return shown + " must be greater than 0";
  out = value;
  return "";
}

std::string ParseDate(std::string_view text, std::string& out) {
  const std::string bad = "date \"" + std::string(text) + "\" is not a date written yyyy-mm-dd";
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad;
  // Covers the places between the dashes. `number` ignores from_chars errors and relies on this
  // check.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(text[i])) return bad;
  }
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    std::from_chars(text.data() + at, text.data() + at + n, v);
    return v;
  };
  std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                  std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                  std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  // Digits alone do not make a date: month 13, day 00 or February 30 fail here.
  if (!day.ok()) return bad;
  out = std::string(text);
  return "";
}

std::string CheckNewAppid(std::string_view appid) {
  auto allowed = [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
           c == '~' || c == '-';
  };
  if (appid.empty() || appid.size() > 64 || !std::all_of(appid.begin(), appid.end(), allowed)) {
    return "appid \"" + std::string(appid) +
           "\" must be 1 to 64 characters from A-Z a-z 0-9 . _ ~ - (they go into URLs as they are)";
  }
  return "";
}

}  // namespace admin
