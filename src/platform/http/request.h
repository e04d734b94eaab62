#pragma once
// The request record that every pipeline step shares, and the step type.
//
// A step is a coroutine taking the record. A middleware may call Next() once
// to run the rest of the chain; one that does not ends the chain there. Steps
// report failures by storing a coded error with SetError(), never by throwing;
// an exception that escapes a step becomes the internal failure (code 68,
// "exception recovered: ...", status 500).
//
//   http::Step logTime = [](http::Request& r) -> boost::asio::awaitable<void> {
//     if (r.HeaderValue("sign").empty()) {
//       r.SetError(platform::errors::NewCodedError({1005, "缺少参数：%s", std::string("sign")}, "",
//                                                  platform::errors::NewError("缺少参数：%s")));
//       co_return;                                   // chain ends here
//     }
//     co_await r.Next();
//   };
//
// The reply is built in the reply buffer (Write, WriteJson, SetStatus, the
// reply header map) and sent when the chain is done, unless a step flushes
// earlier; after the first flush the rest of the reply goes out chunked
// (HTTP/1.1) or close-delimited (HTTP/1.0).
//
// A record belongs to one request and is used from that request's coroutine
// only, on the one thread that runs its connection's I/O context (each I/O
// thread runs a context of its own, so no strand is needed); nothing in it is
// shared between requests.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "platform/errors/errors.h"
#include "platform/trace/trace.h"

namespace platform::http {

class Request;

// One step of the pipeline: a middleware or a handler.
using Step = std::function<boost::asio::awaitable<void>(Request&)>;

// The text a wait or a forwarding attempt ends with when the caller went away.
inline constexpr std::string_view kContextCanceled = "context canceled";

// Header fields in arrival order. Names compare without regard to ASCII case;
// a name may carry several values.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `name`, or the empty text.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every value of `name` by this one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  [[nodiscard]] const std::vector<Entry>& Entries() const { return entries_; }
  [[nodiscard]] bool Empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// Whether two header names are equal without regard to ASCII case.
[[nodiscard]] bool SameName(std::string_view a, std::string_view b);

// The first value of `name` in a raw query string, form-decoded ("+" is a
// blank). Pairs that cannot be percent-decoded, and pairs containing ";", are
// skipped. The empty text when the name is absent.
[[nodiscard]] std::string QueryValue(std::string_view rawQuery, std::string_view name);

// Calls f(name, value) for each pair of a raw query, in order, form-decoded
// ("+" is a blank), skipping pairs that cannot be percent-decoded and pairs
// containing ";" (the rules QueryValue applies). f returns false to stop.
void ForEachQueryPair(std::string_view rawQuery,
                      const std::function<bool(std::string& name, std::string& value)>& f);

// Percent-decodes `in`; with `formPlus` a "+" stands for a blank. Nothing
// when a "%" is not followed by two hexadecimal digits.
[[nodiscard]] std::optional<std::string> PercentDecode(std::string_view in, bool formPlus);

// The path as the pipeline sees it: unless it is exactly "/", every trailing
// "/" is removed; a path that ends up empty becomes "/".
[[nodiscard]] std::string NormalisePath(std::string path);

// The path with its "." and ".." segments resolved (remove_dot_segments of
// RFC 3986, section 5.2.4), applied to the percent-decoded path: "/a/./b/../c"
// becomes "/a/c"; ".." never climbs above the root ("/../x" becomes "/x"). A
// path without such segments comes back unchanged. Runs in linear time.
[[nodiscard]] std::string RemoveDotSegments(std::string_view path);

// The host of a peer address "host:port" or "[v6]:port" (the text itself when
// it has no port).
[[nodiscard]] std::string RemoteHost(std::string_view remote);

// Compact JSON: object keys in ascending byte order, no blanks, <, > and &
// written as \u003c, \u003e, \u0026, other non-ASCII characters kept as UTF-8.
[[nodiscard]] std::string EncodeJson(const boost::json::value& value);

// The standard reason phrase of a status ("Not Found"), or the empty text.
[[nodiscard]] std::string_view ReasonPhrase(int status);

// The body as one read found it.
struct Body {
  std::string bytes;
  bool whole = true;  // false when reading stopped at a failure or the size limit
};

namespace detail {
// The server's own first step of every chain: opens the request's span,
// continuing the trace that an incoming `traceparent` header names.
boost::asio::awaitable<void> TracingStep(Request& r);

// What the record needs from its connection. Implemented by the server.
class Connection {
 public:
  // Reads the rest of the request body from the connection.
  virtual boost::asio::awaitable<Body> ReadBody() = 0;
  // Sends what the reply buffer holds (see Request::Flush).
  virtual boost::asio::awaitable<void> Flush(Request& r) = 0;
  virtual boost::asio::any_io_executor Executor() = 0;

 protected:
  ~Connection() = default;
};
}  // namespace detail

class Request {
 public:
  // What the server knows about a request when it arrives.
  struct Head {
    std::string method;
    std::string target;  // the request target as received
    std::string path;    // percent-decoded, dot segments resolved, normalised
    std::string rawPath;  // the path of the target as received, undecoded
    std::string rawQuery;
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::string host;
    std::string remoteAddr;  // host:port, an IPv6 host in brackets
    std::string scheme = "http";
    HeaderMap headers;
    std::optional<std::uint64_t> declaredLength;  // nothing for a chunked body
  };

  // `conn` (may be null for a record without connection) must outlive the
  // record. `chain` must outlive the record; `handler` is the index of the
  // handler in it, or chain.size() when the chain has none.
  Request(Head head, detail::Connection* conn, const std::vector<Step>* chain, std::size_t handler);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // --- the request as received
  [[nodiscard]] const std::string& Method() const { return head_.method; }
  // The normalised path: "." and ".." segments resolved (RemoveDotSegments),
  // then every trailing "/" removed unless the path is "/"; an empty path
  // becomes "/".
  [[nodiscard]] const std::string& Path() const { return head_.path; }
  // The path as the caller sent it: undecoded, unnormalised, without the
  // query (of an absolute-form target, the part after the authority).
  [[nodiscard]] const std::string& RawPath() const { return head_.rawPath; }
  [[nodiscard]] const std::string& RawQuery() const { return head_.rawQuery; }
  [[nodiscard]] const std::string& Target() const { return head_.target; }
  [[nodiscard]] unsigned Version() const { return head_.version; }
  [[nodiscard]] const std::string& Host() const { return head_.host; }
  [[nodiscard]] const std::string& Scheme() const { return head_.scheme; }
  [[nodiscard]] const std::string& RemoteAddr() const { return head_.remoteAddr; }
  [[nodiscard]] const HeaderMap& Headers() const { return head_.headers; }
  [[nodiscard]] std::optional<std::uint64_t> DeclaredLength() const { return head_.declaredLength; }
  [[nodiscard]] std::string QueryValue(std::string_view name) const;
  [[nodiscard]] std::string_view HeaderValue(std::string_view name) const;
  // X-Forwarded-For up to its first "," unless "unknown", then Proxy-Client-IP,
  // WL-Proxy-Client-IP, HTTP_CLIENT_IP, HTTP_X_FORWARDED_FOR, X-Real-IP, then
  // the remote host. Worked out once, then reused.
  [[nodiscard]] const std::string& ClientAddress();

  // Reads the body stream to its end (the original body up to the server's
  // ClientMaxBodySize, or what ReplaceBody installed). A read failure ends the
  // reading silently: the bytes read before it are returned with whole=false.
  // The stream is consumed: a second read returns what is left (nothing).
  [[nodiscard]] boost::asio::awaitable<Body> ReadBody();
  // Installs `bytes` as the body stream that later readers read.
  void ReplaceBody(std::string bytes);

  // --- error slot: store replaces what the slot held; nullptr empties it
  [[nodiscard]] const platform::errors::ErrorPtr& Error() const { return error_; }
  void SetError(platform::errors::ErrorPtr err) { error_ = std::move(err); }

  // --- request context values; the most recent value stored under a key wins
  template <class T>
  void SetValue(std::string key, std::shared_ptr<T> value) {
    values_.insert_or_assign(std::move(key), Stored{typeid(T), std::move(value)});
  }
  // The value under `key`, or null when none is stored or it is not a T.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> Value(std::string_view key) const {
    auto it = values_.find(std::string(key));
    if (it == values_.end() || it->second.type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }

  // --- tracing: the request's span (continuing an incoming traceparent)
  [[nodiscard]] std::string TraceId() const;
  [[nodiscard]] const trace::SpanContext& SpanContext() const;
  // A span for one operation of this request, child of the request's span.
  [[nodiscard]] trace::Span StartSpan(std::string name) const;

  // --- cancellation: the request context is cancelled when the caller's
  // connection goes away while the chain runs.
  [[nodiscard]] bool Cancelled() const { return cancelled_; }
  // Runs `f` when the request is cancelled (at once when it already is) while
  // the returned registration lives. `f` runs on the request's executor.
  class CancelRegistration {
   public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    ~CancelRegistration();

   private:
    friend class Request;
    CancelRegistration(Request* r, std::uint64_t id) : r_(r), id_(id) {}
    Request* r_ = nullptr;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> f);
  // Waits `d`; true when the time passed, false when the request was
  // cancelled first (or already was).
  [[nodiscard]] boost::asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration d);
  // The executor the request runs on: its connection's I/O context, run by
  // one thread.
  [[nodiscard]] boost::asio::any_io_executor Executor() const;

  // --- the chain
  // Runs the rest of the chain; see the header comment.
  boost::asio::awaitable<void> Next();
  [[nodiscard]] bool HandlerRan() const { return handlerRan_; }

  // --- the reply buffer
  [[nodiscard]] int Status() const { return status_; }
  // Sets the status to send; nothing is sent.
  void SetStatus(int status) { status_ = status; }
  // The reply header map: the map that will be sent.
  [[nodiscard]] HeaderMap& ReplyHeader() { return replyHeader_; }
  [[nodiscard]] const HeaderMap& ReplyHeader() const { return replyHeader_; }
  // Appends bytes to the body buffer; a status of 0 becomes 200.
  void Write(std::string_view bytes);
  // Sets Content-Type to "application/json" and writes EncodeJson(value).
  void WriteJson(const boost::json::value& value);
  // When status is not 0 and the header has not been sent: sends the status
  // line and the header map. Then, when status is not 200 and the body buffer
  // is empty, writes the status's reason phrase into it. Finally sends the
  // body buffer and empties it: the bytes leave once the request next waits,
  // or with the rest of the reply when the chain ends first. Bytes written
  // with no status chosen go out with status 200.
  boost::asio::awaitable<void> Flush();
  [[nodiscard]] bool HeaderSent() const { return headerSent_; }
  [[nodiscard]] const std::string& BodyBuffer() const { return bodyBuffer_; }

 private:
  friend class ReplyWriter;  // sends the reply buffer
  friend class Session;      // cancels the request when its caller leaves
  friend boost::asio::awaitable<void> detail::TracingStep(Request& r);
  struct Stored {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  void cancel();
  void storeFailure(std::exception_ptr failure);

  Head head_;
  detail::Connection* conn_;
  const std::vector<Step>* chain_;
  std::size_t handler_;
  std::size_t position_ = 0;
  bool handlerRan_ = false;

  std::optional<std::string> clientAddress_;
  std::optional<std::string> replacedBody_;
  platform::errors::ErrorPtr error_;
  std::unordered_map<std::string, Stored> values_;
  std::optional<trace::Span> span_;
  bool cancelled_ = false;
  std::map<std::uint64_t, std::function<void()>> onCancel_;
  std::uint64_t nextCancelId_ = 0;

  int status_ = 0;
  HeaderMap replyHeader_;
  std::string bodyBuffer_;
  bool headerSent_ = false;
  // A failure escaped a step after the header went out: the reply is cut
  // short and must not be completed as if whole.
  bool replyBroken_ = false;
};

// An exception that carries a coded error: escaping a step, the error itself
// (not the internal failure) lands in the error slot.
class StepError : public std::exception {
 public:
  explicit StepError(platform::errors::ErrorPtr err)
      : err_(std::move(err)), text_(err_ ? err_->Text() : "") {}
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }
  [[nodiscard]] const platform::errors::ErrorPtr& Error() const { return err_; }

 private:
  platform::errors::ErrorPtr err_;
  std::string text_;
};

}  // namespace platform::http
