/*
 * Hashes the text in one OpenSSL call, then passes the raw digest to the hex encoder.
 */
#include "zxbase/common/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace zxbase {

std::string GetMd5String(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest only fails when the library cannot allocate its context.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5 digest failed");
  }
  // EVP_Digest has set size to 16, so the unused rest of the buffer is not encoded.
  return LowerHex(digest, size);
}

std::string LowerHex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // Byte 0x3f gives kHex[3] and kHex[15], "3f".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace zxbase
