/*
 * Turns an Authorization header into checked fields and builds the text and HMAC that the sent
 * signature is compared with. The parser supplies the timestamp and nonce, the query and body are
 * reduced to fixed forms, and CanonicalRequest joins them into the text that V2Signature signs.
 * Client and gateway must arrive at identical bytes, so a change to encoding, sorting or joining
 * changes the signatures. Nothing is kept between calls.
 */
#include "core/proxy/middleware/signature_v2.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/http/request.h"
#include "zxbase/common/md5.h"

namespace middleware {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool sameLetters(std::string_view a, std::string_view b) { return platform::http::SameName(a, b); }

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Spelled out as ASCII ranges, so the locale has no say and bytes from 0x80 up are escaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Read as unsigned so that c >> 4 stays within 0 to 15: byte 0xE9 picks the digits E and 9 and
  // becomes %E9.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

// Takes one parameter value off the front of `rest` (a token up to "," or a
// quoted string, where a backslash escapes the next character). False when
// a token holds a blank or a quote, or a quoted string does not end.
bool takeValue(std::string_view& rest, std::string& out) {
  out.clear();
  if (!rest.starts_with('"')) {
    const std::size_t comma = rest.find(',');
    const std::string_view token = trimBlanks(rest.substr(0, comma));
    if (token.find_first_of(" \t\"") != std::string_view::npos) return false;
    out = std::string(token);
    // The comma stays at the front of the rest, because the parser's loop checks for it before
    // taking the next parameter.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
    return true;
  }
  for (std::size_t i = 1; i < rest.size(); ++i) {
    // A backslash that is the last byte has nothing to escape; it is kept as text, and the loop
    // then ends without a closing quote, giving false.
    if (rest[i] == '\\' && i + 1 < rest.size()) {
      out.push_back(rest[++i]);
    } else if (rest[i] == '"') {
      rest.remove_prefix(i + 1);
      return true;
    } else {
      out.push_back(rest[i]);
    }
  }
  return false;
}

}  // namespace

// With newline outside the alphabet, an accepted nonce fills exactly one line of the canonical
// request.
bool ValidNonce(std::string_view nonce) {
  return !nonce.empty() && nonce.size() <= 64 &&
         std::all_of(nonce.begin(), nonce.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

V2Authorization ParseV2Authorization(std::string_view header) {
  V2Authorization out;
  header = trimBlanks(header);
  if (header.size() < kV2Scheme.size() ||
      !sameLetters(header.substr(0, kV2Scheme.size()), kV2Scheme))
    return out;
  std::string_view rest = header.substr(kV2Scheme.size());
  if (!rest.empty() && !isBlank(rest.front())) return out;  // another scheme that starts alike

  // From here an early return means kMalformed unless it sets another kind first. Fields stored up
  // to that point stay filled, so callers must look at kind before using them.
  out.kind = V2Authorization::kMalformed;
  // The order here also decides which name is reported when several parameters are missing: the
  // first one absent.
  std::pair<std::string_view, std::string*> fields[] = {{"appid", &out.appid},
                                                        {"timestamp", &out.timestamp},
                                                        {"nonce", &out.nonce},
                                                        {"signature", &out.signature}};
  bool seen[std::size(fields)] = {};
  rest = trimBlanks(rest);
  // Each round takes one parameter. From "appid=app, nonce=n-1" the first round stores app and
  // leaves ", nonce=n-1"; the comma is then dropped. A single trailing comma leaves nothing and
  // ends the loop normally.
  while (!rest.empty()) {
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return out;
    const std::string_view name = trimBlanks(rest.substr(0, eq));
    rest = trimBlanks(rest.substr(eq + 1));
    std::string value;
    // A comma inside the name means an earlier item had no "=": "x, appid=app" yields the name "x,
    // appid".
    if (name.empty() || name.find(',') != std::string_view::npos || !takeValue(rest, value))
      return out;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (!sameLetters(name, fields[i].first)) continue;
      // Applies to the four known names only; an unknown parameter may be repeated or empty.
      if (seen[i] || value.empty()) return out;
      seen[i] = true;
      *fields[i].second = std::move(value);
    }
    rest = trimBlanks(rest);
    if (rest.empty()) break;
    if (!rest.starts_with(',')) return out;
    rest = trimBlanks(rest.substr(1));
  }
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (!seen[i]) {
      out.kind = V2Authorization::kMissing;
      out.missing = std::string(fields[i].first);
      return out;
    }
  }
  // Checked after the search for missing names, so a header with a bad nonce and no signature
  // reports kMissing.
  if (!isDigits(out.timestamp) || !ValidNonce(out.nonce)) return out;
  out.kind = V2Authorization::kParsed;
  return out;
}

std::optional<std::string> CanonicalQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Splits before decoding, so an encoded %26 or %3D inside a value cannot act as a separator. For
  // example "b=2&a=%7e+x" ends up as "a=~%20x&b=2".
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const auto name = platform::http::PercentDecode(pair.substr(0, eq), true);
    const auto value = platform::http::PercentDecode(
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(encode(*name), encode(*value));
  }
  // Sorting the encoded text matters: byte 0xC3 becomes %C3 and sorts before "~", while the
  // decoded bytes would sort the other way.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so the output is empty only before the first pair, even when
    // a name is empty.
    if (!out.empty()) out.push_back('&');
    out.append(name).append("=").append(value);
  }
  return out;
}

std::string CanonicalRequest(std::string_view method, std::string_view rawPath,
                             std::string_view canonicalQuery, std::string_view timestamp,
                             std::string_view nonce, std::string_view bodySha256Hex) {
  std::string out(method);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  // An empty value still gets its line, so the fields keep their positions: without a query, two
  // newlines stand between path and timestamp.
  for (std::string_view line : {rawPath, canonicalQuery, timestamp, nonce, bodySha256Hex}) {
    out.push_back('\n');
    out.append(line);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  // The buffer has room for the largest digest; n limits the hex to the 32 bytes SHA-256 wrote.
  return zxbase::LowerHex(md.data(), n);
}

std::string V2Signature(std::string_view secret, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  static constexpr unsigned char kNoKey = 0;  // an empty secret is a key of no bytes
  // An empty view may have a null data pointer, so the address of kNoKey is passed with length
  // zero instead.
  HMAC(EVP_sha256(), secret.empty() ? &kNoKey : static_cast<const void*>(secret.data()),
       static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), md.data(), &n);
  return zxbase::LowerHex(md.data(), n);
}

}  // namespace middleware
