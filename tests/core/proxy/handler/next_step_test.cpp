// The proxy handler's one decision after each forwarding attempt.
#include <gtest/gtest.h>

#include "core/proxy/proxy_handler.h"

namespace {

using End = proxyClient::AttemptOutcome::End;
using proxy::Next;

TEST(NextStep, EveryOutcomeAtEveryAttempt) {
  struct Case {
    std::string name;
    End end;
    bool bodyWritten;
    int attempt;
    Next want;
  };
  const std::vector<Case> cases = {
      {"answered", End::kAnswered, true, 1, Next::kDone},
      {"answered on the last attempt", End::kAnswered, false, proxy::kAttempts, Next::kDone},
      // A refused reply was judged (and may have been charged for): never again.
      {"refused", End::kRefused, true, 1, Next::kRefused},
      {"refused on the last attempt", End::kRefused, true, proxy::kAttempts, Next::kRefused},
      // Part of the reply may be with the caller already: a second one must not follow.
      {"broke off", End::kBrokeOff, true, 1, Next::kBrokeOff},
      {"failed", End::kFailed, false, 1, Next::kAgain},
      // The next attempt sees the body written and sends nothing.
      {"failed after writing the body", End::kFailed, true, 2, Next::kAgain},
      {"not sent", End::kNotSent, false, proxy::kAttempts - 1, Next::kAgain},
      // The next attempt ends at once, cancelled, without sending.
      {"cancelled", End::kCancelled, false, 3, Next::kAgain},
      {"failed on the last attempt", End::kFailed, false, proxy::kAttempts, Next::kGiveUp},
      {"not sent on the last attempt", End::kNotSent, false, proxy::kAttempts, Next::kGiveUp},
      {"cancelled on the last attempt", End::kCancelled, false, proxy::kAttempts, Next::kGiveUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxyClient::AttemptOutcome out;
    out.end = c.end;
    out.code = c.end == End::kRefused ? 1007 : 0;
    out.bodyWritten = c.bodyWritten;
    EXPECT_EQ(proxy::NextStep(out, c.attempt), c.want);
  }
}

}  // namespace
