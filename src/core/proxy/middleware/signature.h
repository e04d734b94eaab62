#pragma once
// The pieces of the caller check that need no request: the two open path
// shapes that skip every check, the expected signature, and its comparison.
//
//   middleware::IsOpenPath("/a/getAllbid/7");                // true
//   auto want = middleware::ExpectedSign("app", "17", "k");  // uppercase MD5 of "app17k"
//   middleware::SignMatches(sentSign, want);                 // constant time in the content

#include <string>
#include <string_view>

namespace middleware {

// True when the path contains "/getAllbid/" (bid list) or "/getWinner"
// (winner query) anywhere, case-sensitive.
[[nodiscard]] bool IsOpenPath(std::string_view path);

// Uppercase hexadecimal MD5 of appid, timestamp and secret written one after the other.
[[nodiscard]] std::string ExpectedSign(std::string_view appid, std::string_view timestamp,
                                       std::string_view secret);

// Byte-for-byte equality. The time taken does not depend on where the two
// texts differ, only on the length of `expected` (whose length is public).
[[nodiscard]] bool SignMatches(std::string_view sent, std::string_view expected);

}  // namespace middleware
