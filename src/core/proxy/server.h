#pragma once
// Server assembly: the route table and the pipeline of every request.
//
//   platform::http::Server server(settings);
//   proxy::InitGateWayServer(root, server);   // after InitDatabases; exits when no routes load
//   server.Listen(); server.Start(); server.Wait();
//
// Counts every answered request in the metrics (and writes its access-log
// record when server.accessLog is on). Binds, in this order, for every method
// and path: the error responder, the
// route lookup and the signature and balance check; then the proxy handler
// (with the billing hook, behind idempotency keys) for GET and POST. The route table in force and the
// MySQL handle that the steps use live until the process ends.

#include <memory>

#include "platform/http/server.h"
#include "platform/trace/trace.h"

namespace router {
class Routes;
}

namespace proxy {

// Loads the route table (its error text is logged at FATAL level and the
// process exits with status 1 when it cannot be built) and binds the steps
// onto `server`, which must not be listening yet.
// Returns the route table in force, for reloads; it lives until the process ends.
std::shared_ptr<router::Routes> InitGateWayServer(const platform::trace::Span& root, platform::http::Server& server);

}  // namespace proxy
