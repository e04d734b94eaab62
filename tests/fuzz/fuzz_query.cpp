// Query and form decoding: percent-decoding and the pairs of a raw query.
// Input: raw query, NUL, a parameter name, NUL, a value.

#include <cstddef>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "platform/http/request.h"

namespace http = platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [raw, name, value] = fuzz::Split<3>(data, size);

  for (bool formPlus : {false, true}) {
    fuzz::Check(http::PercentDecode(fuzz::Escape(raw, formPlus), formPlus) == std::string(raw),
                "escaped bytes decode to themselves");
    std::optional<std::string> decoded = http::PercentDecode(raw, formPlus);
    if (!decoded) {
      fuzz::Check(raw.find('%') != std::string_view::npos, "only a bad escape fails decoding");
      continue;
    }
    fuzz::Check(decoded->size() <= raw.size(), "decoding never grows");
    if (raw.find('%') == std::string_view::npos && !(formPlus && raw.find('+') != std::string_view::npos)) {
      fuzz::Check(*decoded == raw, "text without escapes decodes to itself");
    }
  }

  // Each pair comes from its own piece of the query: decoded, they never add up to more.
  std::size_t decodedBytes = 0;
  http::ForEachQueryPair(raw, [&](std::string& n, std::string& v) {
    decodedBytes += n.size() + v.size();
    return true;
  });
  fuzz::Check(decodedBytes <= raw.size(), "pairs decode to no more bytes than the query holds");

  // A pair written by any client in front of the query is the one found.
  std::string query = fuzz::Escape(name, true) + "=" + fuzz::Escape(value, size % 2 == 0) + "&" + std::string(raw);
  fuzz::Check(http::QueryValue(query, name) == value, "an escaped leading pair reads back");
  return 0;
}
