#pragma once
// Trace and span ids in the W3C Trace Context form, and spans named after the
// operation they cover. Nothing is exported: only the trace id is visible to
// callers (the Trace-ID reply header, log records).
//
//   auto parent = trace::ParseTraceparent(header);      // nullopt when absent or malformed
//   trace::Span span("InitGateWayServer", parent ? &*parent : nullptr);
//   std::string id = span.TraceIdHex();                 // 32 lowercase hex digits
//   auto child = span.Child("InfusionContext");         // same trace, new span id

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::trace {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// The identity of a span as carried by a `traceparent` header.
struct SpanContext {
  TraceId trace{};
  SpanId span{};
  std::uint8_t flags = 0;

  bool operator==(const SpanContext&) const = default;
};

// Parses a W3C `traceparent` value ("00-<32 hex>-<16 hex>-<2 hex>", lowercase).
// Returns nullopt for anything malformed, version "ff", or all-zero ids.
[[nodiscard]] std::optional<SpanContext> ParseTraceparent(std::string_view value);

// Fresh random ids, never all zero. Fast (a per-thread generator seeded from
// the system's random source), not for secrets.
[[nodiscard]] TraceId NewTraceId();
[[nodiscard]] SpanId NewSpanId();

// Lowercase hexadecimal text of some bytes.
[[nodiscard]] std::string Hex(std::span<const std::uint8_t> bytes);

// One operation in a trace. A span continues its parent's trace (or starts a
// new one when there is no parent) and gets a span id of its own. Ending is
// bookkeeping only; spans are not reported anywhere.
class Span {
 public:
  Span(std::string name, const SpanContext* parent);

  [[nodiscard]] Span Child(std::string name) const { return Span(std::move(name), &context_); }

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] const SpanContext& Context() const { return context_; }
  // The parent's span id, or all zero for a root span.
  [[nodiscard]] const SpanId& ParentId() const { return parent_; }
  [[nodiscard]] std::string TraceIdHex() const { return Hex(context_.trace); }
  [[nodiscard]] std::string SpanIdHex() const { return Hex(context_.span); }

  // Marks the end of the operation; later calls keep the first end time.
  void End();
  [[nodiscard]] bool Ended() const { return ended_; }
  [[nodiscard]] std::chrono::steady_clock::duration Duration() const;

 private:
  std::string name_;
  SpanContext context_;
  SpanId parent_{};
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point end_;
  bool ended_ = false;
};

}  // namespace platform::trace
