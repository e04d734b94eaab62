#pragma once
// Checks of what an operator types on the account tool's command line:
// amounts, dates and new appids. Each returns the error text to show, empty
// when the input is good.
//
//   std::int64_t amount = 0;
//   if (std::string err = admin::ParseAmount(argv[3], admin::Zero::kRefused, amount); !err.empty())
//   {
//     /* print err, exit 1 */
//   }

#include <cstdint>
#include <string>
#include <string_view>

namespace admin {

enum class Zero { kAllowed, kRefused };

// A whole number of balance units in plain decimal digits (no sign, no
// fraction, no exponent, no blanks), at most INT64_MAX; 0 only when allowed.
[[nodiscard]] std::string ParseAmount(std::string_view text, Zero zero, std::int64_t& out);

// A calendar date written yyyy-mm-dd; `out` gets it in the same form.
[[nodiscard]] std::string ParseDate(std::string_view text, std::string& out);

// An appid for a new account: 1 to 64 characters from A-Z a-z 0-9 . _ ~ -,
// which stand in a query string as they are.
[[nodiscard]] std::string CheckNewAppid(std::string_view appid);

}  // namespace admin
