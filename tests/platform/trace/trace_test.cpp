/*
 * Checks the parsing of traceparent header values and the identifiers that spans take from them. A
 * parsed context feeds a span as its parent, and that span in turn feeds a child, so the trace id
 * must survive both steps while the span id changes.
 */
#include "platform/trace/trace.h"

#include <set>

#include <gtest/gtest.h>

namespace trace = platform::trace;

TEST(Traceparent, ParsesOrRejects) {
  struct Case {
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-future", true},  // later version may extend
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x", false},       // version 00 is exact
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},  // uppercase
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto ctx = trace::ParseTraceparent(c.value);
    EXPECT_EQ(ctx.has_value(), c.ok) << c.value;
    // Both conditions are needed: a row wrongly accepted has already failed above, and its text
    // may be too short for the substr calls below.
    if (ctx && c.ok) {
      // Two version digits and a dash put the trace id at offset 3; its 32 digits and another dash
      // put the span id at 3 + 32 + 1 = 36.
      EXPECT_EQ(trace::Hex(ctx->trace), std::string(c.value).substr(3, 32));
      EXPECT_EQ(trace::Hex(ctx->span), std::string(c.value).substr(36, 16));
    }
  }
}

TEST(Span, ContinuesParentTraceWithNewSpanId) {
  auto parent = trace::ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  trace::Span span("proxyHandler", &*parent);
  EXPECT_EQ(span.TraceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(trace::Hex(span.ParentId()), "00f067aa0ba902b7");
  EXPECT_NE(span.SpanIdHex(), "00f067aa0ba902b7");
  auto child = span.Child("ErrorHandler");
  EXPECT_EQ(child.Name(), "ErrorHandler");
  EXPECT_EQ(child.TraceIdHex(), span.TraceIdHex());
  EXPECT_EQ(child.ParentId(), span.Context().span);
  span.End();
  auto d = span.Duration();
  // Ending a span again must leave the duration of the first End unchanged.
  span.End();
  EXPECT_EQ(span.Duration(), d);
}

TEST(Span, RootSpansGetFreshDistinctLowercaseIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    trace::Span span("root", nullptr);
    std::string id = span.TraceIdHex();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}
