// The decoding of a slot list element (the bytes of a bulk reply) to a
// value, and the conversions the limiter applies to it.
// Input: the element's bytes.

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "fuzz_input.h"
#include "zxbase/common/value.h"
#include "zxbase/redis/redis.h"

namespace {

void checkValue(const zxbase::Value& v) {
  const std::int64_t n = zxbase::ToInt64(v);
  const std::string text = zxbase::ToText(v);
  if (const double* d = std::get_if<double>(&v)) {
    // The text of a number converts as the number does.
    fuzz::Check(zxbase::ToInt64(zxbase::Value{text}) == n, "a number and its text convert alike");
    if (std::isfinite(*d) && std::fabs(*d) < 9.2e18) {
      fuzz::Check(static_cast<double>(n) == std::trunc(*d), "a number converts truncated");
    }
  }
  if (const std::string* s = std::get_if<std::string>(&v)) {
    // A decimal integer that fits converts to itself.
    std::string_view digits = *s;
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    if (!digits.empty() && digits.size() <= 18 && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      std::int64_t want = 0;
      std::from_chars(s->data(), s->data() + s->size(), want);
      fuzz::Check(n == want, "a decimal integer converts to itself");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (std::optional<zxbase::Value> element = zxbase::redis::DecodeListElement(bytes, error)) {
    checkValue(*element);
    fuzz::Check(!std::holds_alternative<std::int64_t>(*element), "numbers decode as doubles");
  } else {
    fuzz::Check(!error.empty(), "a refused element says why");
  }

  // The raw bytes as a text value, as a setting or a row may hold them.
  checkValue(zxbase::Value{std::string(bytes)});
  return 0;
}
