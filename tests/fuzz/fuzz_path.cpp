// The request path: percent-decoding of the target's path, resolution of
// dot segments, normalisation, and the re-encoding for the backend's
// request line.
// Input: the path part of a request target as a caller sends it.

#include <cstddef>
#include <optional>
#include <string>

#include "core/proxy/proxyClient/rewrite.h"
#include "fuzz_input.h"
#include "platform/http/request.h"

namespace http = platform::http;

namespace {

// What may stand in a request line's path: "/", unreserved and sub-delimiter
// characters, ":" and "@", and "%" as the start of an escape.
bool allowedInLine(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("/-._~!$&'()*+,;=:@%").find(c) != std::string_view::npos;
}

bool hasDotSegment(std::string_view path) {
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> decoded = http::PercentDecode(target, false);
  if (!decoded) return 0;

  const std::string resolved = http::RemoveDotSegments(*decoded);
  fuzz::Check(resolved.size() <= decoded->size(), "resolving never grows a path");
  fuzz::Check(!hasDotSegment(resolved), "no dot segment survives");
  fuzz::Check(!decoded->starts_with('/') || resolved.starts_with('/'), "a path from the root stays below it");
  fuzz::Check(hasDotSegment(*decoded) || resolved == *decoded, "a path without dot segments is unchanged");
  fuzz::Check(http::RemoveDotSegments(resolved) == resolved, "resolving twice changes nothing");

  const std::string path = http::NormalisePath(resolved);
  fuzz::Check(!path.empty(), "a normalised path is never empty");
  fuzz::Check(path == "/" || path.back() != '/', "no trailing slash but for the root");
  fuzz::Check(http::NormalisePath(path) == path, "normalising twice changes nothing");
  fuzz::Check(!hasDotSegment(path), "normalising brings back no dot segment");

  const std::string line = proxyClient::EscapePath(path);
  for (char c : line) fuzz::Check(allowedInLine(c), "the encoded path holds only request-line characters");
  fuzz::Check(http::PercentDecode(line, false) == path, "the backend decodes the path the gateway routed");
  return 0;
}
