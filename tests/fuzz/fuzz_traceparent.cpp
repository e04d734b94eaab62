// The `traceparent` header a caller may send, read to continue its trace.
// Input: the header's value.

#include <array>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "platform/trace/trace.h"

namespace trace = platform::trace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::optional<trace::SpanContext> ctx = trace::ParseTraceparent(value);
  if (!ctx) return 0;

  const std::array<std::uint8_t, 1> flags{ctx->flags};
  const std::string written = "00-" + trace::Hex(ctx->trace) + "-" + trace::Hex(ctx->span) + "-" + trace::Hex(flags);
  // A version 00 value must match in full. For other versions, substr(2, 53) skips the two version
  // characters and compares one dash, 32 trace digits, a dash, 16 span digits, a dash and 2 flag
  // digits: 1+32+1+16+1+2 = 53. What follows is left out.
  fuzz::Check(value.starts_with("00-") ? value == written : value.substr(2, 53) == std::string_view(written).substr(2),
              "the ids read are the ids written");
  fuzz::Check(trace::ParseTraceparent(written) == ctx, "the ids written read back");
  return 0;
}
