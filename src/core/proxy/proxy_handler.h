#pragma once
// The proxy handler: the last step of every GET and POST chain. It admits the
// request through its route's slot list (1003 when no slot is free), waits
// the forwarding delay, keeps the request body, and forwards the request to
// the route's backend in up to ten attempts, each through a new forwarding
// proxy (core/proxy/proxyClient). After ten failed attempts the error slot
// holds 1007 with the detail "代理异常:<server URL>". The slot is given back
// on every way out, exceptions included.
//
//   server.Handle("GET", proxy::ProxyHandler(settings.ForwardDelay, billingHook));
//
// Failed attempts are logged at ERROR as "ErrorHandler <error>" with the
// request's trace id, except cancellations ("context canceled"). A
// response-modification hook that refuses a reply with the text
// "RespError_<code>" ends the request with that code, without a further attempt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/proxy/proxyClient/proxyclient.h"
#include "platform/http/request.h"

namespace router {
struct GContext;
}

namespace proxy {

// Builds the response-modification hook of one request from the request, its
// route context and its kept body (all three outlive the hook).
using ModifyResponseFactory = std::function<proxyClient::ModifyResponse(
    platform::http::Request& r, const router::GContext& ctx, const std::string& body)>;

// The handler. `modify` may be empty: replies then pass unjudged.
[[nodiscard]] platform::http::Step ProxyHandler(std::chrono::milliseconds forwardDelay, ModifyResponseFactory modify);

// What forwarding did for one request, for its access-log record.
struct Tally {
  std::int64_t attempts = 0;  // forwarding attempts made
  std::int64_t charged = 0;   // the price charged, when billing committed
};
// The request's tally, stored in its context on first use.
[[nodiscard]] std::shared_ptr<Tally> TallyOf(platform::http::Request& r);

// For the end of a drain: from now on a request that is cancelled while in
// its wait before forwarding ends at once with 1003 (no charge) instead of
// waiting on. Any thread.
void CutWaits();

// Slots this process has given back since it started. Any thread.
[[nodiscard]] std::uint64_t SlotsReturned();
// Slots this process holds now. Any thread.
[[nodiscard]] std::int64_t SlotsHeld();

}  // namespace proxy
