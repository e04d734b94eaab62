#pragma once
// What every fuzz target shares: splitting one input into several texts and
// stopping on a broken property.
//
//   auto [query, name] = fuzz::Split<2>(data, size);  // parts separated by NUL bytes
//   fuzz::Check(decoded.size() <= query.size(), "decoding never grows");
//
// Parts are separated by NUL bytes, so that a seed file reads as the texts it
// holds; missing parts are empty and the last part keeps any further NULs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

template <std::size_t N>
std::array<std::string_view, N> Split(const std::uint8_t* data, std::size_t size) {
  std::array<std::string_view, N> parts{};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (std::size_t i = 0; i + 1 < N && !rest.empty(); ++i) {
    std::size_t nul = rest.find('\0');
    parts[i] = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  }
  parts[N - 1] = rest;
  return parts;
}

// Aborts, so that libFuzzer keeps the input, when `ok` is false.
inline void Check(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// Every byte as "%XX" except letters and digits; with `plusForBlank` a blank
// becomes "+". What any client may send for these bytes.
inline std::string Escape(std::string_view bytes, bool plusForBlank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plusForBlank) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace fuzz
