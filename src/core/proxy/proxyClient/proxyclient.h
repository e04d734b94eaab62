#pragma once
// The forwarding proxy: one attempt at relaying a caller's request to the
// route's backend through the shared client (transport.h). It copies the
// request, rewrites the copy (rewrite.h), strips hop-by-hop headers, adds
// X-Forwarded-For, sends it, lets the response-modification hook judge the
// reply, and copies the reply to the caller through the request's reply
// buffer in pieces of up to 32 KiB (flushed piece by piece when the reply
// declares no length or is an event stream). An attempt returns what it did
// (attempt.h); it never touches the request's error slot or body stream.
//
//   proxyClient::KeptBody body{std::move(read.bytes), read.whole};
//   auto proxy = proxyClient::CreateCustomProxyClient(url, modify, addresses);
//   AttemptOutcome out = co_await proxy.Attempt(request, body, false);
//
// The hook runs on the request's own executor, inside Attempt.

#include <functional>
#include <optional>
#include <string_view>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "common/gatecode/gatecode.h"
#include "core/proxy/proxyClient/attempt.h"
#include "core/proxy/proxyClient/rewrite.h"
#include "platform/http/request.h"

namespace proxyClient {

// A backend reply as the response-modification hook sees it, before anything
// of it has reached the caller. Hop-by-hop headers are already removed.
class BackendReply {
 public:
  virtual ~BackendReply() = default;
  [[nodiscard]] virtual int Status() const = 0;
  [[nodiscard]] virtual const platform::http::HeaderMap& Headers() const = 0;
  // Reads the rest of the body into memory, at most `limit` bytes of it;
  // `whole` is false when reading broke off or the body is longer (the bytes
  // read so far are returned, at most `limit` and a piece). Reading consumes
  // the body: call ReplaceBody to have the caller receive the bytes.
  [[nodiscard]] virtual boost::asio::awaitable<platform::http::Body> ReadBody(std::size_t limit) = 0;
  // Makes `bytes` the body that is copied to the caller.
  virtual void ReplaceBody(std::string bytes) = 0;
  // Sets a header of the reply the caller gets, replacing the backend's.
  virtual void SetHeader(std::string name, std::string value) = 0;
  // Has `f` see each piece of the body as it is copied to the caller, in
  // order. `f` must outlive the attempt.
  virtual void Tap(std::function<void(std::string_view)> f) = 0;
};

// Returns nothing to let the reply through, or the error code that refuses
// it: the reply is then dropped unread and the attempt ends kRefused.
using ModifyResponse = std::function<boost::asio::awaitable<std::optional<gatecode::ErrCode>>(BackendReply&)>;

// The request body as the proxy handler read it, shared by every attempt of
// one request.
struct KeptBody {
  std::string bytes;
  bool whole = true;  // false: reading stopped at a failure or the size limit
};

class ForwardingProxy {
 public:
  ForwardingProxy(boost::urls::url target, ModifyResponse modify, const AddressTable& addresses);

  // One attempt; see the header comment. A request with a body ends kNotSent
  // before anything is sent when the body was not read whole or
  // `bodyWritten` says an earlier attempt already wrote it, so that a
  // backend never receives a second or truncated copy. `r` and `body` must
  // outlive the call; `addresses` the proxy.
  [[nodiscard]] boost::asio::awaitable<AttemptOutcome> Attempt(platform::http::Request& r, const KeptBody& body,
                                                               bool bodyWritten) const;

 private:
  boost::urls::url target_;
  ModifyResponse modify_;
  const AddressTable& addresses_;
};

// Builds a forwarding proxy for `target`. Never fails.
[[nodiscard]] ForwardingProxy CreateCustomProxyClient(boost::urls::url target, ModifyResponse modify,
                                                      const AddressTable& addresses);

}  // namespace proxyClient
