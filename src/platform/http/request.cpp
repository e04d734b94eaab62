/*
 * Carries one HTTP request through its chain of steps and gathers the reply in memory, with text
 * helpers for paths, queries, headers and JSON. Next() walks the chain from a position kept in the
 * record, so a step that awaits it hands control to the later steps and regains it when they
 * finish. TracingStep opens the span that the other tracing methods draw on, so it must run before
 * them. An exception escaping a step turns into a stored error and status 500. cancel() runs the
 * callbacks left by OnCancel, which is how Sleep ends early.
 */
#include "platform/http/request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/json/json.h"

namespace platform::http {
namespace {

// Works on ASCII alone, independent of locale; bytes outside A-Z, UTF-8 ones included, pass
// through unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; PercentDecode tests for the
// negative value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view in, bool formPlus) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && formPlus) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the input: in "a%4" the "%" is at 1 and 1 + 2 reaches the size
      // 3, so decoding fails.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment steps past the "%".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string NormalisePath(std::string path) {
  if (path == "/") return path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Reached with nothing left for "" and for slashes alone, such as "//"; "/a//" has already
  // become "/a".
  if (path.empty()) path = "/";
  return path;
}

// Consumes the input from the front and builds the output behind it. For "/a/./b/../c" the output
// grows to "/a", then "/a/b", falls back to "/a" at "/../", and ends as "/a/c".
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Drops the output's last segment and the "/" before it.
  auto dropLast = [&out] {
    std::size_t slash = out.rfind('/');
    // Without a slash the whole output goes: "a/../b" drops "a" and ends as "/b". On an empty
    // output this does nothing, which keeps ".." at the root.
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // Removing two characters leaves the closing "/" of "/./" in place, where it starts the next
      // segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Takes three of the four characters, so the last "/" still leads the segment that follows.
      in.remove_prefix(3);
      dropLast();
    } else if (in == "/..") {
      in = "/";
      dropLast();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The first segment, with its leading "/" if any, moves to the output.
      std::size_t end = std::min(in.find('/', 1), in.size());
      // The search for the end starts at 1 to pass over a leading "/", so at least one character
      // moves on each pass and the loop must end.
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

namespace {

// Shortest text that reads back as the same double: plain notation for
// magnitudes from 1e-6 below 1e21, exponent notation ("1e+21", "1e-7") beyond.
void encodeDouble(double d, std::string& out) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Large enough for either notation: fixed is used only below 1e21, so at most 21 digits precede
  // the point, and the shortest form keeps the fraction short. The conversion result is therefore
  // not tested for overflow.
  char buf[64];
  double mag = std::fabs(d);
  // Zero is excluded because it lies below 1e-6 and would otherwise be written with an exponent.
  bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" -> "1e-7"
    std::size_t e = text.find('e');
    // to_chars writes at least two exponent digits. In "1e-07" the "e" is at 1 and the "0" at 3,
    // so that one character goes; "1e+21" has a "2" there and stays.
    if (e != std::string::npos && e + 3 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
  }
  out += text;
}

// Calls itself for nested values, with every level appending to the same output string.
void encodeValue(const boost::json::value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Sorts pointers rather than members, so neither the object nor its values are copied or
      // reordered.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      // The order is by byte value, so "B" comes before "a". Equal content thus gives equal text,
      // whatever order the members were inserted in.
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        json::AppendString(out, members[i]->key());
        out.push_back(':');
        encodeValue(members[i]->value(), out);
      }
      out.push_back('}');
      break;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        encodeValue(item, out);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::string:
      json::AppendString(out, v.get_string());
      break;
    case boost::json::kind::double_:
      encodeDouble(v.get_double(), out);
      break;
    default:  // integers, booleans, null
      out += boost::json::serialize(v);
  }
}

}  // namespace

// ---------------------------------------------------------------- HeaderMap

bool SameName(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// The view points into the map's own storage, so it must not be used after the map changes. An
// absent name and an empty value look alike here; Has() tells them apart.
std::string_view HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (SameName(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    if (SameName(k, name)) out.emplace_back(v);
  }
  return out;
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return SameName(e.first, name); });
}

void HeaderMap::Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void HeaderMap::Set(std::string name, std::string value) {
  // Must come before the move in the next call, since it reads the name. The new entry lands at
  // the end, not where the old one stood.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void HeaderMap::Remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return SameName(e.first, name); });
}

// ---------------------------------------------------------------- helpers

void ForEachQueryPair(std::string_view rawQuery,
                      const std::function<bool(std::string& name, std::string& value)>& f) {
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // After the last pair the rest becomes empty, which ends the loop.
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // Empty pairs come from doubled or trailing "&", as in "a=1&&b=2".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    // Splits at the first "=" before decoding, so an encoded "%3D" stays part of its name or
    // value. "a=b=c" gives "a" and "b=c"; a pair without "=" is all name, with an empty value.
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key) continue;
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!value) continue;
    // Both strings are fresh for each pair, so the callback may move out of them.
    if (!f(*key, *value)) return;
  }
}

// Undecodable pairs never reach the callback, so "a=%zz&a=2" yields "2" for "a".
std::string QueryValue(std::string_view rawQuery, std::string_view name) {
  std::string found;
  ForEachQueryPair(rawQuery, [&](std::string& key, std::string& value) {
    if (key != name) return true;
    found = std::move(value);
    return false;
  });
  return found;
}

std::string EncodeJson(const boost::json::value& value) {
  std::string out;
  encodeValue(value, out);
  return out;
}

// The views refer to string literals and stay valid for the life of the program.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// ---------------------------------------------------------------- Request

Request::Request(Head head, detail::Connection* conn, const std::vector<Step>* chain, std::size_t handler)
    : head_(std::move(head)), conn_(conn), chain_(chain), handler_(handler) {}

Request::~Request() = default;

// The qualifier is needed: inside the class the plain name finds this member and hides the free
// function.
std::string Request::QueryValue(std::string_view name) const { return http::QueryValue(head_.rawQuery, name); }

std::string_view Request::HeaderValue(std::string_view name) const { return head_.headers.Get(name); }

const std::string& Request::ClientAddress() {
  // Later calls return the first answer, even if it was an empty text.
  if (clientAddress_) return *clientAddress_;
  auto pick = [&]() -> std::string {
    std::string_view forwarded = HeaderValue("X-Forwarded-For");
    if (!forwarded.empty() && !SameName(forwarded, "unknown")) {
      std::string_view first = forwarded.substr(0, forwarded.find(','));
      // A value that starts with "," has an empty first part and falls through to the other
      // headers. The part is returned as it stands, blanks included.
      if (!first.empty()) return std::string(first);
    }
    for (std::string_view name :
         {"Proxy-Client-IP", "WL-Proxy-Client-IP", "HTTP_CLIENT_IP", "HTTP_X_FORWARDED_FOR", "X-Real-IP"}) {
      std::string_view v = HeaderValue(name);
      if (!v.empty()) return std::string(v);
    }
    return RemoteHost(head_.remoteAddr);
  };
  clientAddress_ = pick();
  return *clientAddress_;
}

std::string RemoteHost(std::string_view remote) {
  std::size_t colon = remote.rfind(':');
  // Requires at least one character after the colon; all_of below is true for an empty range and
  // would accept "host:" as having a port.
  if (colon != std::string_view::npos && colon + 1 < remote.size()) {
    std::string_view port = remote.substr(colon + 1);
    // Only an all-digit tail counts as a port. "[v6]:80" gives "v6", while "host:abc" is returned
    // whole.
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::string_view host = remote.substr(0, colon);
      if (host.starts_with('[')) host.remove_prefix(1);
      if (host.ends_with(']')) host.remove_suffix(1);
      return std::string(host);
    }
  }
  return std::string(remote);
}

boost::asio::awaitable<Body> Request::ReadBody() {
  // A replacement takes precedence over the connection, which is then not read.
  if (replacedBody_) {
    Body body{std::move(*replacedBody_), true};
    // Left as an empty string, not reset: a second read then finds an empty body instead of going
    // on to the connection.
    replacedBody_ = std::string();
    co_return body;
  }
  // Without a connection the body is empty and counts as whole.
  if (conn_ == nullptr) co_return Body{};
  co_return co_await conn_->ReadBody();
}

void Request::ReplaceBody(std::string bytes) { replacedBody_ = std::move(bytes); }

// The span exists only once TracingStep has run; before that the text is empty.
std::string Request::TraceId() const { return span_ ? span_->TraceIdHex() : std::string(); }

const trace::SpanContext& Request::SpanContext() const {
  // Static because the method returns a reference, which must outlive the call.
  static const trace::SpanContext kNone{};
  return span_ ? span_->Context() : kNone;
}

trace::Span Request::StartSpan(std::string name) const {
  // Without a request span the new one gets a null parent, so callers need not check.
  return span_ ? span_->Child(std::move(name)) : trace::Span(std::move(name), nullptr);
}

// ---------------------------------------------------------------- cancellation

Request::CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : r_(std::exchange(other.r_, nullptr)), id_(other.id_) {}

Request::CancelRegistration& Request::CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  // Without this test a self-assignment would erase its own callback.
  if (this != &other) {
    // The callback held so far is dropped before the other registration is taken over.
    if (r_ != nullptr) r_->onCancel_.erase(id_);
    // Nulling the source leaves one owner per id; otherwise its destructor would erase the
    // callback just taken over.
    r_ = std::exchange(other.r_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

Request::CancelRegistration::~CancelRegistration() {
  // Dereferences the request, so a registration must not outlive it. If cancel() has already taken
  // the callback out, the id is missing and erase does nothing.
  if (r_ != nullptr) r_->onCancel_.erase(id_);
}

Request::CancelRegistration Request::OnCancel(std::function<void()> f) {
  // Nothing is stored in this case, so the empty registration returned has nothing to erase.
  if (cancelled_) {
    f();
    return {};
  }
  // Ids start at 1 and are not reused within a request, so a late erase cannot hit another
  // callback. Since they ascend in an ordered map, cancel() runs callbacks in order of
  // registration.
  std::uint64_t id = ++nextCancelId_;
  onCancel_.emplace(id, std::move(f));
  return CancelRegistration(this, id);
}

void Request::cancel() {
  if (cancelled_) return;
  // Set before the callbacks run, so an OnCancel call made from one of them runs its function at
  // once instead of adding to the map being emptied.
  cancelled_ = true;
  // Each callback leaves the map before it runs, so it may drop registrations.
  while (!onCancel_.empty()) {
    // The node keeps the callable alive while it runs, even if the callback drops its own
    // registration.
    auto node = onCancel_.extract(onCancel_.begin());
    node.mapped()();
  }
}

boost::asio::awaitable<bool> Request::Sleep(std::chrono::steady_clock::duration d) {
  // Declared before the registration, so it is destroyed after it and the callback cannot refer to
  // a timer that is gone.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  // Moving the expiry into the past ends a pending wait, and one not begun yet
  // (the request was cancelled already) at once.
  auto registration = OnCancel([&timer] { timer.expires_at(boost::asio::steady_timer::time_point::min()); });
  // as_tuple returns the wait's error as a value; without it a wait ended by cancellation would
  // throw.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // The flag decides, not the wait's error, so a cancellation that arrives after expiry but before
  // this resumes also gives false.
  co_return !cancelled_;
}

boost::asio::any_io_executor Request::Executor() const {
  // The executor is empty when the record has no connection, so work cannot be posted to it.
  return conn_ != nullptr ? conn_->Executor() : boost::asio::any_io_executor();
}

// ---------------------------------------------------------------- the chain

void Request::storeFailure(std::exception_ptr failure) {
  platform::errors::ErrorPtr err;
  try {
    // Rethrowing lets the catch clauses sort the failure by type. StepError has to come first
    // because it derives from std::exception.
    std::rethrow_exception(failure);
  } catch (const StepError& e) {
    err = e.Error();
  } catch (const std::exception& e) {
    err = platform::errors::NewError(e.what());
  } catch (...) {
    err = platform::errors::NewError("unknown failure");
  }
  // A plain error, or a StepError carrying null, is wrapped in the internal failure with the
  // original as its cause; a coded error is kept unchanged.
  if (!err || !err->IsCoded()) {
    err = platform::errors::NewCodedError(
        {platform::errors::kInternalPanic, "Internal Panic", std::nullopt}, "exception recovered",
        err ? err : platform::errors::NewError("unknown failure"));
  }
  error_ = err;
  // Applies to coded errors too and overrides a status chosen earlier.
  status_ = 500;
  // Appends, so bytes already buffered stay ahead of the error text.
  bodyBuffer_ += err->Text();
  // Once the header is out the 500 can no longer reach the caller, so the reply is marked instead.
  if (headerSent_) replyBroken_ = true;
}

boost::asio::awaitable<void> Request::Next() {
  while (chain_ != nullptr && position_ < chain_->size()) {
    // Advanced before the step runs, so a nested Next() starts at the following step. With steps
    // 0, 1 and handler 2, step 0 awaits Next(), which runs 1, whose Next() runs 2.
    std::size_t index = position_++;
    // A reference into the chain, held while the step is suspended, so the chain must not change
    // meanwhile.
    const Step& step = (*chain_)[index];
    bool isHandler = index == handler_;
    std::exception_ptr failure;
    try {
      if (isHandler) handlerRan_ = true;
      co_await step(*this);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The failure stops here and is not rethrown: a middleware awaiting this call resumes
      // normally and can look at Error().
      storeFailure(failure);
      break;
    }
    // A middleware has either run the rest through its own Next() or chosen to end the chain, so
    // the loop stops. After the handler it goes on, which runs steps placed behind it.
    if (!isHandler) break;
  }
  // Fills in a status only when the chain was used up and nobody chose one: 200 if the handler was
  // started, 404 if there was none. A middleware that stops earlier leaves it at 0.
  if ((chain_ == nullptr || position_ >= chain_->size()) && status_ == 0) status_ = handlerRan_ ? 200 : 404;
}

// ---------------------------------------------------------------- the reply

void Request::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  bodyBuffer_.append(bytes);
}

void Request::WriteJson(const boost::json::value& value) {
  replyHeader_.Set("Content-Type", "application/json");
  Write(EncodeJson(value));
}

boost::asio::awaitable<void> Request::Flush() {
  // Without a connection nothing is sent and the buffer keeps its bytes.
  if (conn_ != nullptr) co_await conn_->Flush(*this);
}

namespace detail {

boost::asio::awaitable<void> TracingStep(Request& r) {
  auto parent = trace::ParseTraceparent(r.HeaderValue("traceparent"));
  // Created before Next() so that later steps find it. A missing or unparsable header gives a null
  // parent, and the span then continues no incoming trace.
  r.span_.emplace(r.Method() + " " + r.Path(), parent ? &*parent : nullptr);
  co_await r.Next();
  // Reached even when a later step throws, because Next() stores such failures instead of passing
  // them on.
  r.span_->End();
}

}  // namespace detail
}  // namespace platform::http
