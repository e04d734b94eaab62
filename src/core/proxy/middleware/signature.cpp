/*
 * Three stateless helpers for the v1 check: a substring test on the path, a digest built from the
 * caller's fields and the secret, and the comparison of that digest with the sign sent.
 */
#include "core/proxy/middleware/signature.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "zxbase/common/md5.h"

namespace middleware {

bool IsOpenPath(std::string_view path) {
  // Unanchored searches for ".*/getAllbid/(.*)" and ".*/getWinner" match
  // exactly the paths that contain these texts.
  return path.find("/getAllbid/") != std::string_view::npos ||
         path.find("/getWinner") != std::string_view::npos;
}

std::string ExpectedSign(std::string_view appid, std::string_view timestamp,
                         std::string_view secret) {
  std::string text;
  text.reserve(appid.size() + timestamp.size() + secret.size());
  text.append(appid).append(timestamp).append(secret);
  std::string sign = zxbase::GetMd5String(text);
  // Shifts only a to f, so 3fa becomes 3FA.
  std::transform(sign.begin(), sign.end(), sign.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
  return sign;
}

bool SignMatches(std::string_view sent, std::string_view expected) {
  // CRYPTO_memcmp reads the same count from both sides, so unequal lengths must leave first.
  if (sent.size() != expected.size()) return false;
  return CRYPTO_memcmp(sent.data(), expected.data(), expected.size()) == 0;
}

}  // namespace middleware
