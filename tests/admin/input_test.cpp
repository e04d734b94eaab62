/*
 * Runs the admin tool's input checks over tables of accepted and refused text. ParseAmount,
 * ParseDate and CheckNewAppid report a refusal as a non-empty error text and success as an empty
 * one. For the two that fill an output argument, the tests also pin what it holds after a refusal:
 * an amount stays as it was, a date is empty.
 */
#include "admin/input.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace admin {
namespace {

struct AmountCase {
  std::string text;
  Zero zero;
  std::optional<std::int64_t> want;  // nothing: refused
};

TEST(ParseAmount, AcceptsWholeUnitsUpToInt64Max) {
  // The largest accepted value is followed by its successor, which is refused;
  // 18446744073709551616 is 2^64, which would wrap to 0 in an unsigned 64-bit sum.
  const AmountCase cases[] = {
      {"1", Zero::kRefused, 1},
      {"000250", Zero::kRefused, 250},
      {"9223372036854775807", Zero::kRefused, INT64_MAX},
      {"0", Zero::kAllowed, 0},
      {"0", Zero::kRefused, std::nullopt},
      {"-5", Zero::kAllowed, std::nullopt},
      {"+5", Zero::kAllowed, std::nullopt},
      {"1.5", Zero::kAllowed, std::nullopt},
      {"10.0", Zero::kAllowed, std::nullopt},
      {"1e3", Zero::kAllowed, std::nullopt},
      {"0x10", Zero::kAllowed, std::nullopt},
      {" 7", Zero::kAllowed, std::nullopt},
      {"7 ", Zero::kAllowed, std::nullopt},
      {"", Zero::kAllowed, std::nullopt},
      {"ten", Zero::kAllowed, std::nullopt},
      {"9223372036854775808", Zero::kAllowed, std::nullopt},
      {"18446744073709551616", Zero::kAllowed, std::nullopt},
  };
  for (const auto& c : cases) {
    // No accepted amount is negative, so -1 shows whether a refusal wrote to `out`.
    std::int64_t out = -1;
    std::string err = ParseAmount(c.text, c.zero, out);
    if (c.want) {
      EXPECT_EQ(err, "") << c.text;
      EXPECT_EQ(out, *c.want) << c.text;
    } else {
      EXPECT_NE(err, "") << c.text;
      EXPECT_NE(err.find(c.text), std::string::npos) << "names the input: " << err;
      EXPECT_EQ(out, -1) << c.text;
    }
  }
}

TEST(ParseDate, TakesOnlyRealCalendarDays) {
  // 2024 is a leap year and 2026 is not, hence the two results for 29 February.
  const std::pair<std::string, bool> cases[] = {
      {"2026-12-16", true},  {"2024-02-29", true},  {"2026-02-29", false}, {"2026-13-01", false},
      {"2026-04-31", false}, {"2026-1-01", false},  {"2026/01/01", false}, {"20260101", false},
      {"", false},           {"2026-01-0a", false},
  };
  for (const auto& [text, good] : cases) {
    std::string out;
    std::string err = ParseDate(text, out);
    EXPECT_EQ(err.empty(), good) << text << ": " << err;
    EXPECT_EQ(out, good ? text : "") << text;
  }
}

TEST(CheckNewAppid, AllowsOnlyCharactersAQueryStringCarriesAsTheyAre) {
  // 64 characters is the longest appid taken; 65 is refused.
  const std::pair<std::string, bool> cases[] = {
      {"demo-app", true},
      {"A.b_c~1", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},
      {"a b", false},
      {"a&b", false},
      {"a+b", false},
      {"a;b", false},
      {"a%20", false},
      {"é", false},
  };
  for (const auto& [appid, good] : cases) {
    EXPECT_EQ(CheckNewAppid(appid).empty(), good) << appid;
  }
}

}  // namespace
}  // namespace admin
