/*
 * Makes and reads the identifiers of distributed tracing and times spans. ParseTraceparent turns
 * an incoming header into a SpanContext, which a Span can take as its parent; without a parent the
 * Span starts a trace of its own. New identifiers come from a per-thread generator and are never
 * all zero, the value the parser also rejects.
 */
#include "platform/trace/trace.h"

#include <algorithm>
#include <random>

namespace platform::trace {
namespace {

// xoshiro256** seeded once per thread from std::random_device.
class FastRandom {
 public:
  FastRandom() {
    std::random_device dev;
    for (auto& word : s_) word = (std::uint64_t{dev()} << 32) | dev();
    // An all-zero state would yield zeros forever, since the steps only shift, rotate and xor it.
    if (std::all_of(s_.begin(), s_.end(), [](std::uint64_t w) { return w == 0; })) s_[0] = 1;
  }
  std::uint64_t Next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  // Needs k from 1 to 63: with 0 the right shift would be by 64, which is undefined.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// Each thread has one generator per N, so trace and span identifiers draw from separate ones,
// without locks. A word fills eight bytes, lowest first; sixteen bytes take two words.
template <std::size_t N>
std::array<std::uint8_t, N> randomNonZero() {
  thread_local FastRandom rng;
  std::array<std::uint8_t, N> out{};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word = rng.Next();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  } while (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
  return out;
}

int lowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <std::size_t N>
bool parseHex(std::string_view text, std::array<std::uint8_t, N>& out) {
  // The length must match exactly, and upper-case digits fail. "4b" gives 4 * 16 + 11 = 75. On
  // failure `out` may be partly written.
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = lowerHexDigit(text[2 * i]);
    int lo = lowerHexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<SpanContext> ParseTraceparent(std::string_view value) {
  // version "-" trace-id "-" parent-id "-" flags; later versions may append "-" fields.
  constexpr std::size_t kLength = 55;
  if (value.size() < kLength) return std::nullopt;
  std::array<std::uint8_t, 1> version{};
  std::array<std::uint8_t, 1> flags{};
  SpanContext ctx;
  // The offsets follow from the field widths: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters. The
  // size check above keeps the fixed indexes in range.
  if (!parseHex(value.substr(0, 2), version) || value[2] != '-' ||
      !parseHex(value.substr(3, 32), ctx.trace) || value[35] != '-' ||
      !parseHex(value.substr(36, 16), ctx.span) || value[52] != '-' ||
      !parseHex(value.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (version[0] == 0xff) return std::nullopt;
  // Version 00 must be exactly 55 characters long. A later one, such as 01, may be longer, but
  // only if a dash follows the flags.
  if (version[0] == 0x00 ? value.size() != kLength : (value.size() > kLength && value[kLength] != '-')) {
    return std::nullopt;
  }
  if (allZero(ctx.trace) || allZero(ctx.span)) return std::nullopt;
  ctx.flags = flags[0];
  return ctx;
}

TraceId NewTraceId() { return randomNonZero<16>(); }
SpanId NewSpanId() { return randomNonZero<8>(); }

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// A child keeps its parent's trace and flags and remembers the parent's span; either way the span
// gets a fresh identifier.
Span::Span(std::string name, const SpanContext* parent)
    : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {
  if (parent != nullptr) {
    context_.trace = parent->trace;
    context_.flags = parent->flags;
    parent_ = parent->span;
  } else {
    context_.trace = NewTraceId();
  }
  context_.span = NewSpanId();
}

void Span::End() {
  // Only the first call sets the end, so repeated calls leave the duration unchanged.
  if (ended_) return;
  ended_ = true;
  end_ = std::chrono::steady_clock::now();
}

// Still grows while the span is open, and is fixed once End() has run.
std::chrono::steady_clock::duration Span::Duration() const {
  return (ended_ ? end_ : std::chrono::steady_clock::now()) - start_;
}

}  // namespace platform::trace
