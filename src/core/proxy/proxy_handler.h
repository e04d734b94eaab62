#pragma once
// The proxy handler: the last step of every GET and POST chain. It admits the
// request through its route's slot list (1003 when no slot is free), waits
// the forwarding delay, keeps the request body, and forwards the request to
// the route's backend in up to ten attempts through a forwarding proxy
// (core/proxy/proxyClient). Each attempt's outcome decides the next step
// (NextStep): a reply that reached the caller ends the request, a reply that
// the response hook refused ends it with the hook's code, a failure is tried
// again, and after ten failed attempts the error slot holds 1007 with the
// detail "代理异常:<server URL>". The slot is given back on every way out,
// exceptions included.
//
//   server.Handle("GET", proxy::ProxyHandler(settings.ForwardDelay, billingHook));
//
// Failed attempts are logged at ERROR as "ErrorHandler <error>" with the
// request's trace id, except cancellations ("context canceled"). A reply
// that breaks off while it is copied ends the request as the internal
// failure ("backend reply broke off: …"), with no further attempt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/gatecode/gatecode.h"
#include "core/proxy/proxyClient/attempt.h"
#include "core/proxy/proxyClient/proxyclient.h"
#include "platform/http/request.h"

namespace router {
struct GContext;
}

namespace proxy {

// The response-modification hook: judges one backend reply of request `r`
// before any of it reaches the caller, given the request's route context and
// its kept body. Returns nothing to let the reply through, or the code that
// refuses it. The refusal is stored as NewErrorWithCode(code), unless the
// hook stored in `r` an error of that code with a message other than the
// code table's (platform::errors::NewCodedError): that one is kept. All arguments
// outlive the returned awaitable.
using ResponseHook = std::function<boost::asio::awaitable<std::optional<gatecode::ErrCode>>(
    platform::http::Request& r, const router::GContext& ctx, const std::string& body,
    proxyClient::BackendReply& reply)>;

// Forwarding attempts per request.
inline constexpr int kAttempts = 10;

// What the handler does after an attempt.
enum class Next {
  kDone,      // the reply reached the caller
  kRefused,   // store the refusing code and stop
  kAgain,     // make the next attempt
  kGiveUp,    // store 1007 "代理异常:<server URL>" and stop
  kBrokeOff,  // the reply broke off while it was copied: the internal failure
};

// The step after attempt number `attempt` (from 1) ended with `out`.
[[nodiscard]] Next NextStep(const proxyClient::AttemptOutcome& out, int attempt);

// The handler. `hook` may be empty: replies then pass unjudged.
[[nodiscard]] platform::http::Step ProxyHandler(std::chrono::milliseconds forwardDelay, ResponseHook hook);

// What forwarding did for one request, for its access-log record.
struct Tally {
  std::int64_t attempts = 0;  // forwarding attempts made
  std::int64_t charged = 0;   // the price charged, when billing committed
};
// The request's tally, stored in its context on first use.
[[nodiscard]] std::shared_ptr<Tally> TallyOf(platform::http::Request& r);

// For a drain: from now on a request that is cancelled while in its wait
// before forwarding ends at once with 1003 (no charge) instead of waiting on,
// and so do the waits whose caller left before. Any thread, while the I/O
// threads run.
void CutWaits();

// Slots this process has given back since it started. Any thread.
[[nodiscard]] std::uint64_t SlotsReturned();
// Slots this process holds now. Any thread.
[[nodiscard]] std::int64_t SlotsHeld();

}  // namespace proxy
