#pragma once
// MD5 digest of a text (RFC 1321), as 32 lowercase hexadecimal digits.
//
//   zxbase::GetMd5String("abc");  // "900150983cd24fb0d6963f7d28e17f72"
//
// Callers that compare signatures turn the result to upper case themselves.

#include <cstddef>
#include <string>
#include <string_view>

namespace zxbase {

// The digest of the bytes of `text`, high nibble first.
[[nodiscard]] std::string GetMd5String(std::string_view text);

// `n` bytes as 2 * n lowercase hexadecimal digits, high nibble first.
[[nodiscard]] std::string LowerHex(const unsigned char* bytes, std::size_t n);

}  // namespace zxbase
