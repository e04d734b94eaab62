#pragma once
// What one forwarding attempt did (ForwardingProxy::Attempt, proxyclient.h),
// as a value: how it ended, the code a refused reply names, the failure's
// text for the log, and whether the request body reached a backend. It says
// nothing about what to do next; the proxy handler decides that.
//
//   AttemptOutcome out = co_await proxy.Attempt(r, body, bodyWritten);
//   if (out.end == AttemptOutcome::End::kRefused) r.SetError(gatecode::NewErrorWithCode(out.code));

#include <string>

#include "common/gatecode/gatecode.h"

namespace proxyClient {

struct AttemptOutcome {
  enum class End {
    kAnswered,   // the backend's reply was copied to the caller
    kRefused,    // the response-modification hook refused the reply; `code` says why
    kNotSent,    // refused before sending, so that no backend gets a bad or second copy
    kCancelled,  // the caller left; `detail` is "context canceled"
    kFailed,     // sending failed, or the reply could not be used
    kBrokeOff,   // the reply broke off while it was copied; part of it may have reached the caller
  };

  End end = End::kFailed;
  gatecode::ErrCode code = 0;  // kRefused only
  std::string detail;          // the failure's text, for the log; empty when answered or refused
  bool bodyWritten = false;    // some byte of the request body reached a backend
};

}  // namespace proxyClient
