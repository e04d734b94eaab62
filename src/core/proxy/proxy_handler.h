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

}  // namespace proxy
