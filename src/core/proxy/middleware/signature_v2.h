#pragma once
// Signature v2: a signature bound to the request, with a nonce. The caller
// sends
//
//   Authorization: GW2-HMAC-SHA256 appid=app, timestamp=1718000000, nonce=n-1, signature=<hex>
//
// where the signature is the lowercase hex HMAC-SHA256, keyed with the
// account's secret, of the canonical request: six lines joined by "\n"
// (none at the end) holding the method in upper case, the path as sent, the
// canonical query (CanonicalQuery), the timestamp, the nonce and the
// lowercase hex SHA-256 of the body.
//
//   auto auth = middleware::ParseV2Authorization(r.HeaderValue("Authorization"));
//   if (auth.kind == middleware::V2Authorization::kParsed) {
//     auto query = middleware::CanonicalQuery(r.RawQuery());          // nothing: undecodable
//     auto text = middleware::CanonicalRequest(r.Method(), r.RawPath(), *query,
//                                              auth.timestamp, auth.nonce, middleware::Sha256Hex(body));
//     middleware::SignMatches(auth.signature, middleware::V2Signature(secret, text));
//   }

#include <optional>
#include <string>
#include <string_view>

namespace middleware {

// The scheme of a v2 Authorization header (compared without regard to case).
inline constexpr std::string_view kV2Scheme = "GW2-HMAC-SHA256";

// What an Authorization header says as a v2 signature.
struct V2Authorization {
  enum Kind {
    kNotV2,      // no header, or another scheme
    kMissing,    // a v2 header without the parameter named in `missing`
    kMalformed,  // a v2 header that cannot be a valid signature
    kParsed,
  };
  Kind kind = kNotV2;
  std::string missing;  // for kMissing: "appid", "timestamp", "nonce" or "signature"
  std::string appid;
  std::string timestamp;  // decimal digits
  std::string nonce;      // 1 to 64 of A-Z a-z 0-9 - _
  std::string signature;  // as sent
};

// Parses `header`: the scheme, blanks, then comma-separated name=value
// parameters (blanks around commas and "=" allowed; a value may be a quoted
// string). Unknown parameters are ignored; a parameter given twice, an
// empty value, a timestamp that is not decimal digits or a nonce outside
// its alphabet and length make it kMalformed.
[[nodiscard]] V2Authorization ParseV2Authorization(std::string_view header);

// Whether `nonce` is 1 to 64 characters from A-Z a-z 0-9 - _.
[[nodiscard]] bool ValidNonce(std::string_view nonce);

// The query line: every pair, each name and value percent-decoded ("+" is a
// blank) and re-encoded (RFC 3986 unreserved characters kept, every other
// byte %XX in upper case), sorted by encoded name then encoded value (byte
// order), written name=value and joined by "&". A pair without "=" has the
// empty value; empty pairs ("a=1&&b=2") are no pairs. Nothing when a pair
// cannot be decoded (no signature can cover it).
[[nodiscard]] std::optional<std::string> CanonicalQuery(std::string_view rawQuery);

// The six lines joined by "\n"; the method is upper-cased.
[[nodiscard]] std::string CanonicalRequest(std::string_view method, std::string_view rawPath,
                                           std::string_view canonicalQuery, std::string_view timestamp,
                                           std::string_view nonce, std::string_view bodySha256Hex);

// Lowercase hex SHA-256 of `data`.
[[nodiscard]] std::string Sha256Hex(std::string_view data);

// Lowercase hex HMAC-SHA256 of `text` keyed with `secret`.
[[nodiscard]] std::string V2Signature(std::string_view secret, std::string_view text);

}  // namespace middleware
