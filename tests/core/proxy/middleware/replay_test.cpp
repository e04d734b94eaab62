/*
 * Checks TimestampWithin, which decides whether a timestamp sent as text lies close enough to a
 * given present time. The present is a fixed constant passed in, so the results do not depend on
 * the clock. One table mixes times inside the window, times outside it and texts that are not
 * plain digits; the last two both give false.
 */
#include "core/proxy/middleware/replay.h"

#include <gtest/gtest.h>

namespace middleware {
namespace {

using std::chrono::milliseconds;

TEST(TimestampWithin, AcceptsOnlyWholeSecondsInsideTheWindow) {
  constexpr std::int64_t kNow = 1'800'000'000;
  const struct {
    const char* timestamp;
    // Counted in milliseconds while kNow and the texts count seconds: 300'000 allows 300 s either
    // way, and 1'500 is cut to 1 s.
    milliseconds window;
    bool within;
  } cases[] = {
      {"1800000000", milliseconds(300'000), true},
      {"1799999700", milliseconds(300'000), true},   // the window's edges
      {"1800000300", milliseconds(300'000), true},
      {"1799999699", milliseconds(300'000), false},  // a second past them
      {"1800000301", milliseconds(300'000), false},
      {"0001800000000", milliseconds(300'000), true},
      {"0", milliseconds(300'000), false},
      {"4102444800", milliseconds(300'000), false},  // far future
      {"9223372036854775807", milliseconds(300'000), false},
      {"99999999999999999999", milliseconds(300'000), false},  // beyond 64 bits
      {"", milliseconds(300'000), false},
      {"soon", milliseconds(300'000), false},
      {"-1800000000", milliseconds(300'000), false},
      {"+1800000000", milliseconds(300'000), false},
      {"1800000000.0", milliseconds(300'000), false},
      {" 1800000000", milliseconds(300'000), false},
      {"1800000000 ", milliseconds(300'000), false},
      {"0x6B49D200", milliseconds(300'000), false},
      {"1800000001", milliseconds(1'500), true},  // part seconds of a window do not count
      {"1800000002", milliseconds(1'500), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimestampWithin(c.timestamp, kNow, c.window), c.within)
        << '"' << c.timestamp << "\" window " << c.window.count() << "ms";
  }
}

}  // namespace
}  // namespace middleware
