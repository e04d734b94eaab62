#include "core/proxy/proxyClient/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <tuple>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "core/proxy/proxyClient/gzip.h"

namespace proxyClient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReplyHeaderLimit = 10u << 20;
// What one header line costs in memory once parsed, beyond its bytes.
constexpr std::size_t kHeaderLineCost = 64;
constexpr std::size_t kHeaderReadPiece = 64 * 1024;
constexpr int kKeepAliveSeconds = 15;
constexpr std::size_t kGzipInputPiece = 16 * 1024;
// The least connections one I/O context may keep open to one host.
constexpr std::size_t kMinOpenPerHost = 64;

using Stream = std::variant<tcp::socket, ssl::stream<tcp::socket>>;

// One connection to a backend with the bytes read from it but not yet parsed.
struct Connection {
  Connection(std::string key, Stream s) : key(std::move(key)), stream(std::move(s)) {}
  ~Connection() {
    if (closed) closed();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket& Socket() {
    return std::visit(
        [](auto& s) -> tcp::socket& {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, tcp::socket>) {
            return s;
          } else {
            return s.next_layer();
          }
        },
        stream);
  }

  const asio::execution_context* Context() {
    return &asio::query(Socket().get_executor(), asio::execution::context);
  }

  // Whether an idle connection is still usable: the peer has neither closed
  // it nor sent anything unasked.
  bool StillOpen() {
    char probe;
    ssize_t n = ::recv(Socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::string key;
  Stream stream;
  beast::flat_buffer buffer;
  std::function<void()> closed;  // tells the pool that counts the connection
};

bool isHeaderToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool isMethodWithBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

struct Waiter;

// Cancellation of one exchange: the caller's slot (when connected) aborts
// whatever operation is in progress, including the wait for a connection,
// and marks the exchange cancelled for the operations after it. Everything
// it acts on runs on the caller's I/O context.
struct Cancel {
  explicit Cancel(asio::cancellation_slot slot);
  ~Cancel() {
    if (slot.is_connected()) slot.clear();
  }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  void Fire() {
    fired = true;
    if (socket) {
      error_code ignored;
      socket->cancel(ignored);
    }
  }

  asio::cancellation_slot slot;
  bool fired = false;
  tcp::socket* socket = nullptr;
  Waiter* waiter = nullptr;  // the wait for a connection, if the request is in it
};

// A request waiting for a connection to a host: it gets, oldest first, a
// connection of its thread that comes free for that host or one that a dial
// opens, whichever comes first, or the error of a dial that failed.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}

  // Ends the wait with `c` (or, without one, the dial's `err`).
  void Finish(std::unique_ptr<Connection> c, std::string err, bool handed) {
    done = true;
    conn = std::move(c);
    error = std::move(err);
    handedOver = handed;
    wake.cancel();
  }

  asio::steady_timer wake;  // never expires: cancelled to wake the request
  bool done = false;
  bool handedOver = false;
  std::unique_ptr<Connection> conn;
  std::string error;
};

Cancel::Cancel(asio::cancellation_slot s) : slot(s) {
  if (slot.is_connected()) {
    slot.assign([this](asio::cancellation_type) {
      Fire();
      if (waiter) waiter->wake.cancel();
    });
  }
}

}  // namespace

struct Transport::Impl {
  Impl(ssl::context& tls, std::optional<std::size_t> maxIdle)
      : tls(tls), maxIdlePerHost(maxIdle.value_or(MaxOpenPerHost())), maxOpen(MaxOpenPerHost()) {}

  // Connections and waiting requests of one I/O context for one host. A
  // connection is only ever used by requests of the context it was opened
  // on, so its I/O and its cancellation stay on that context's thread.
  // Connections are destroyed outside `mu`: a connection's end takes it.
  using PoolKey = std::pair<const asio::execution_context*, std::string>;
  struct Pool {
    std::vector<std::unique_ptr<Connection>> idle;
    std::deque<std::shared_ptr<Waiter>> waiting;  // oldest first
    std::size_t dialing = 0;                      // dials in progress
    std::size_t open = 0;                         // connections open or being dialled
  };

  // An idle connection of context `ctx` for `key`, or null. With `check`,
  // one the backend has closed meanwhile is passed over; without, it is taken
  // as it is (its request then fails before any byte is received).
  std::unique_ptr<Connection> TakeIdle(const PoolKey& k, bool check) {
    std::vector<std::unique_ptr<Connection>> stale;
    std::lock_guard lock(mu);
    auto it = pools.find(k);
    if (it == pools.end()) return nullptr;
    auto& list = it->second.idle;
    while (!list.empty()) {
      std::unique_ptr<Connection> c = std::move(list.back());
      list.pop_back();
      if (!check || c->StillOpen()) return c;
      stale.push_back(std::move(c));
    }
    return nullptr;
  }

  // A connection that came free (or was opened for a request that no longer
  // needs it): handed to the oldest request of its context waiting for its
  // host, else kept idle while there is room, else closed.
  void PutIdle(std::unique_ptr<Connection> c) {
    std::unique_ptr<Connection> drop;
    std::lock_guard lock(mu);
    Pool& pool = pools[PoolKey{c->Context(), c->key}];
    if (!pool.waiting.empty()) {
      std::shared_ptr<Waiter> w = std::move(pool.waiting.front());
      pool.waiting.pop_front();
      w->Finish(std::move(c), "", true);
      return;
    }
    if (pool.idle.size() < maxIdlePerHost) {
      pool.idle.push_back(std::move(c));
    } else {
      drop = std::move(c);
    }
  }

  // Queues `w`; the number of dials to start for the waiting requests.
  std::size_t StartWaiting(const PoolKey& k, std::shared_ptr<Waiter> w) {
    std::lock_guard lock(mu);
    Pool& pool = pools[k];
    pool.waiting.push_back(std::move(w));
    return dialsWanted(pool);
  }

  // A dial for `k` ended with `c`, or without one with `err`: the connection
  // goes where a connection that came free goes, the error to the oldest
  // waiting request. The number of dials to start for the requests still
  // waiting.
  std::size_t DialDone(const PoolKey& k, std::unique_ptr<Connection> c, std::string err) {
    std::unique_ptr<Connection> drop;
    std::lock_guard lock(mu);
    Pool& pool = pools[k];
    --pool.dialing;
    if (!c) --pool.open;
    if (!pool.waiting.empty()) {
      std::shared_ptr<Waiter> w = std::move(pool.waiting.front());
      pool.waiting.pop_front();
      w->Finish(std::move(c), std::move(err), false);
    } else if (c && pool.idle.size() < maxIdlePerHost) {
      pool.idle.push_back(std::move(c));
    } else {
      drop = std::move(c);
    }
    return dialsWanted(pool);
  }

  // A connection of `k` that a dial opened has closed: the number of dials
  // to start for the requests still waiting.
  std::size_t Closed(const PoolKey& k) {
    std::lock_guard lock(mu);
    Pool& pool = pools[k];
    --pool.open;
    return dialsWanted(pool);
  }

  void StopWaiting(const PoolKey& k, const Waiter* w) {
    std::lock_guard lock(mu);
    auto& waiting = pools[k].waiting;
    auto it = std::find_if(waiting.begin(), waiting.end(), [w](const auto& x) { return x.get() == w; });
    if (it != waiting.end()) waiting.erase(it);
  }

  // One dial per waiting request not yet served by one, within maxOpen.
  std::size_t dialsWanted(Pool& pool) const {
    const std::size_t need = pool.waiting.size() > pool.dialing ? pool.waiting.size() - pool.dialing : 0;
    const std::size_t room = maxOpen > pool.open ? maxOpen - pool.open : 0;
    const std::size_t start = std::min(need, room);
    pool.dialing += start;
    pool.open += start;
    return start;
  }

  ssl::context& tls;
  mutable std::mutex mu;
  std::size_t maxIdlePerHost;
  const std::size_t maxOpen;
  std::map<PoolKey, Pool> pools;
};

namespace {

template <class F>
auto onStream(Connection& c, F&& f) {
  return std::visit(std::forward<F>(f), c.stream);
}

class ReplyImpl final : public Reply {
 public:
  ReplyImpl(Transport::Impl& pool, std::unique_ptr<Connection> conn, std::unique_ptr<Cancel> cancel,
            std::unique_ptr<http::response_parser<http::buffer_body>> parser, bool decodeGzip)
      : pool_(pool),
        conn_(std::move(conn)),
        cancel_(std::move(cancel)),
        parser_(std::move(parser)),
        gzip_(decodeGzip) {
    if (gzip_) {
      parser_->get().erase(http::field::content_encoding);
      parser_->get().erase(http::field::content_length);
      in_ = std::make_unique<char[]>(kGzipInputPiece);
      gunzip_ = std::make_unique<GzipDecoder>();
    }
    finishIfDone();
  }

  unsigned Status() const override { return parser_->get().result_int(); }
  http::fields& Headers() override { return parser_->get().base(); }
  std::optional<std::uint64_t> DeclaredLength() const override {
    if (gzip_) return std::nullopt;
    const auto length = parser_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

  asio::awaitable<std::pair<std::size_t, error_code>> ReadSome(std::span<char> buf) override {
    if (!gzip_) co_return co_await readRaw(buf);
    co_return co_await readDecoded(buf);
  }

 private:
  // Reads body bytes as the backend sent them.
  asio::awaitable<std::pair<std::size_t, error_code>> readRaw(std::span<char> buf) {
    if (broken_) co_return std::pair{std::size_t{0}, broken_};
    while (!parser_->is_done()) {
      parser_->get().body().data = buf.data();
      parser_->get().body().size = buf.size();
      auto [ec, ignored] =
          co_await onStream(*conn_, [&](auto& s) { return http::async_read_some(s, conn_->buffer, *parser_, kTok); });
      std::size_t got = buf.size() - parser_->get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (cancel_->fired) ec = asio::error::operation_aborted;
      if (ec) {
        broken_ = ec;
        cancel_->socket = nullptr;
        conn_.reset();
        co_return std::pair{got, ec};
      }
      finishIfDone();
      if (got > 0) co_return std::pair{got, error_code{}};
    }
    co_return std::pair{std::size_t{0}, error_code{http::error::end_of_stream}};
  }

  // Reads body bytes with the gzip encoding removed; concatenated gzip
  // members decode one after another.
  asio::awaitable<std::pair<std::size_t, error_code>> readDecoded(std::span<char> out) {
    for (;;) {
      if (!gunzip_->Pending() && !rawEnded_) {
        auto [n, ec] = co_await readRaw(std::span<char>(in_.get(), kGzipInputPiece));
        if (ec == http::error::end_of_stream) {
          rawEnded_ = true;
        } else if (ec) {
          co_return std::pair{std::size_t{0}, ec};
        }
        gunzip_->Feed(std::span<const char>(in_.get(), n));
      }
      if (!gunzip_->Pending() && rawEnded_) {
        if (gunzip_->Complete()) co_return std::pair{std::size_t{0}, error_code{http::error::end_of_stream}};
        co_return std::pair{std::size_t{0}, error_code{http::error::partial_message}};
      }
      const GzipDecoder::Decoded d = gunzip_->Decode(out);
      if (!d.ok) co_return std::pair{d.produced, make_error_code(boost::system::errc::bad_message)};
      if (d.produced > 0) co_return std::pair{d.produced, error_code{}};
    }
  }

  // Once the whole reply has been read, a reusable connection goes back to
  // the pool.
  void finishIfDone() {
    if (!parser_->is_done() || !conn_) return;
    cancel_->socket = nullptr;
    std::unique_ptr<Connection> conn = std::move(conn_);
    if (parser_->keep_alive() && !parser_->need_eof() && conn->buffer.size() == 0 &&
        parser_->get().result() != http::status::switching_protocols) {
      pool_.PutIdle(std::move(conn));
    }
  }

  Transport::Impl& pool_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Cancel> cancel_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  error_code broken_;
  bool gzip_;
  std::unique_ptr<GzipDecoder> gunzip_;  // only when decoding
  std::unique_ptr<char[]> in_;           // compressed input, only when decoding
  bool rawEnded_ = false;
};

void setKeepAlive(tcp::socket& s) {
  error_code ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Where a new connection goes; owned by the dial, which may outlive the
// request that started it.
struct DialTarget {
  std::string scheme;
  std::string host;
  std::string port;
  std::string key;
};

std::string dialError(const DialTarget& req, const std::string& port, const error_code& ec) {
  return "dial tcp " + req.host + ":" + port + ": " + ec.message();
}

// Opens a new connection: resolve, connect, and for HTTPS the verified
// handshake. Nothing cancels it: a connection whose request has left serves
// the next one.
asio::awaitable<std::pair<std::unique_ptr<Connection>, std::string>> dial(Transport::Impl& impl,
                                                                           const DialTarget& req) {
  using Result = std::pair<std::unique_ptr<Connection>, std::string>;
  const std::string& port = req.port;
  const std::string& key = req.key;
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  error_code addrEc;
  const asio::ip::address address = asio::ip::make_address(req.host, addrEc);
  unsigned portNumber = 0;
  const auto [portEnd, portEc] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (!addrEc && portEc == std::errc() && portEnd == port.data() + port.size() && portNumber <= 65535) {
    // An address needs no lookup, and so no trip to the resolver's thread.
    endpoints.emplace_back(address, static_cast<unsigned short>(portNumber));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, found] = co_await resolver.async_resolve(req.host, port, kTok);
    if (rec) co_return Result{nullptr, dialError(req, port, rec)};
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }

  // Each endpoint in turn. The socket is opened here rather than by
  // async_connect, which reports a failed open (no descriptor left) as a
  // cancellation.
  tcp::socket sock(ex);
  error_code cec = asio::error::not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    error_code ignored;
    sock.close(ignored);
    if (sock.open(endpoint.protocol(), cec)) break;
    std::tie(cec) = co_await sock.async_connect(endpoint, kTok);
    if (!cec) break;
  }
  if (cec) co_return Result{nullptr, dialError(req, port, cec)};
  setKeepAlive(sock);

  if (req.scheme == "http") {
    co_return Result{std::make_unique<Connection>(key, Stream(std::move(sock))), ""};
  }
  auto conn = std::make_unique<Connection>(key, Stream(std::in_place_type<ssl::stream<tcp::socket>>,
                                                       std::move(sock), impl.tls));
  auto& tlsStream = std::get<ssl::stream<tcp::socket>>(conn->stream);
  if (addrEc) SSL_set_tlsext_host_name(tlsStream.native_handle(), req.host.c_str());
  tlsStream.set_verify_mode(ssl::verify_peer);
  tlsStream.set_verify_callback(ssl::host_name_verification(req.host));
  auto [hec] = co_await tlsStream.async_handshake(ssl::stream_base::client, kTok);
  if (hec) co_return Result{nullptr, "tls: " + hec.message()};
  co_return Result{std::move(conn), ""};
}

// Starts `n` dials for the requests of context `ex` waiting for `k`'s host.
void startDials(const std::shared_ptr<Transport::Impl>& impl, const DialTarget& target,
                const Transport::Impl::PoolKey& k, std::size_t n, const asio::any_io_executor& ex);

// One dial: its connection, or its error, goes to the oldest waiting request
// (Impl::DialDone).
asio::awaitable<void> dialFor(std::shared_ptr<Transport::Impl> impl, DialTarget target, Transport::Impl::PoolKey k) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto [conn, err] = co_await dial(*impl, target);
  if (conn) {
    conn->closed = [weak = std::weak_ptr<Transport::Impl>(impl), target, k, ex] {
      if (const auto impl = weak.lock()) startDials(impl, target, k, impl->Closed(k), ex);
    };
  }
  startDials(impl, target, k, impl->DialDone(k, std::move(conn), std::move(err)), ex);
}

void startDials(const std::shared_ptr<Transport::Impl>& impl, const DialTarget& target,
                const Transport::Impl::PoolKey& k, std::size_t n, const asio::any_io_executor& ex) {
  for (std::size_t i = 0; i < n; ++i) asio::co_spawn(ex, dialFor(impl, target, k), asio::detached);
}

// Reads until the connection's buffer holds a whole reply header, up to its
// blank line. Beast's header_limit bounds only the bytes it has not parsed
// yet (the start line, then each field), not the block, so the block is
// measured here before it is parsed: its bytes, plus kHeaderLineCost for
// each line, must stay within kReplyHeaderLimit.
asio::awaitable<error_code> bufferHeader(Connection& c) {
  std::size_t scanned = 0;
  std::size_t lines = 0;
  for (;;) {
    const std::string_view data(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
    const std::size_t from = scanned < 3 ? 0 : scanned - 3;
    const std::size_t end = data.find("\r\n\r\n", from);
    const std::size_t upTo = end == std::string_view::npos ? data.size() : end + 4;
    lines += static_cast<std::size_t>(std::count(data.begin() + static_cast<std::ptrdiff_t>(scanned),
                                                 data.begin() + static_cast<std::ptrdiff_t>(std::max(upTo, scanned)), '\n'));
    scanned = std::max(upTo, scanned);
    const std::size_t cost = scanned + lines * kHeaderLineCost;
    if (cost > kReplyHeaderLimit) co_return error_code{http::error::header_limit};
    if (end != std::string_view::npos) co_return error_code{};
    auto [ec, n] = co_await onStream(c, [&](auto& s) {
      return s.async_read_some(c.buffer.prepare(std::min(kHeaderReadPiece, kReplyHeaderLimit - cost + 1)), kTok);
    });
    c.buffer.commit(n);
    if (ec) co_return ec;
  }
}

// `result` ended by the caller's cancellation.
RoundTripResult cancelled(RoundTripResult result) {
  result.error = kContextCanceled;
  result.cancelled = true;
  return result;
}

bool nothingReceived(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

// A 64th of the open-files limit leaves the rest for held callers. Requests
// beyond it wait for one to come free, so a crowd forwarded together (held
// requests whose wait ends at once) does not run the process out of
// descriptors.
std::size_t MaxOpenPerHost() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMinOpenPerHost;
  return std::max<std::size_t>(kMinOpenPerHost, static_cast<std::size_t>(files.rlim_cur / 64));
}

Transport::Transport(std::optional<std::size_t> maxIdlePerHost) {
  static ssl::context* systemRoots = [] {
    auto* ctx = new ssl::context(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    return ctx;
  }();
  impl_ = std::make_shared<Impl>(*systemRoots, maxIdlePerHost);
}

Transport::Transport(ssl::context& tls, std::optional<std::size_t> maxIdlePerHost)
    : impl_(std::make_shared<Impl>(tls, maxIdlePerHost)) {}

Transport::~Transport() = default;

void Transport::SetMaxIdlePerHost(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->maxIdlePerHost = n;
}

std::size_t Transport::IdleCount(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [k, pool] : impl_->pools) {
    if (k.second == key) n += pool.idle.size();
  }
  return n;
}

asio::awaitable<RoundTripResult> Transport::RoundTrip(const OutboundRequest& req,
                                                       asio::cancellation_slot slot) {
  RoundTripResult result;
  if (req.scheme != "http" && req.scheme != "https") {
    result.error = "unsupported protocol scheme \"" + req.scheme + "\"";
    co_return result;
  }
  if (req.host.empty()) {
    result.error = "no Host in request URL";
    co_return result;
  }
  if (!isHeaderToken(req.method)) {
    result.error = "invalid method \"" + req.method + "\"";
    co_return result;
  }

  http::request<http::span_body<const char>> msg;
  msg.method_string(req.method);
  msg.target(req.target.empty() ? "/" : req.target);
  msg.version(11);
  for (const auto& f : req.headers) {
    if (f.name() == http::field::host || f.name() == http::field::content_length ||
        f.name() == http::field::transfer_encoding) {
      continue;
    }
    if (!isHeaderToken(f.name_string()) || !isHeaderValue(f.value())) {
      result.error = "invalid header field \"" + std::string(f.name_string()) + "\"";
      co_return result;
    }
    msg.insert(f.name_string(), f.value());
  }
  const std::string port = req.port.empty() ? defaultPort(req.scheme) : req.port;
  std::string hostHeader = req.hostHeader;
  if (hostHeader.empty()) {
    hostHeader = req.host.find(':') != std::string::npos ? "[" + req.host + "]" : req.host;
    if (!req.port.empty()) hostHeader += ":" + req.port;
  }
  if (!isHeaderValue(hostHeader)) {
    result.error = "invalid Host header";
    co_return result;
  }
  msg.set(http::field::host, hostHeader);
  const bool askGzip = msg.find(http::field::accept_encoding) == msg.end() &&
                       msg.find(http::field::range) == msg.end() && req.method != "HEAD";
  if (askGzip) msg.set(http::field::accept_encoding, "gzip");
  if (req.body) {
    msg.body() = {req.body->data(), req.body->size()};
    if (req.chunked) {
      msg.chunked(true);
    } else {
      msg.content_length(req.body->size());
    }
  } else if (isMethodWithBody(req.method)) {
    msg.content_length(0);
  }

  const std::string key = req.scheme + "://" + req.host + ":" + port;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const Impl::PoolKey poolKey{&asio::query(ex, asio::execution::context), key};
  auto cancel = std::make_unique<Cancel>(slot);
  for (;;) {
    if (cancel->fired) {
      co_return cancelled(std::move(result));
    }
    // A request without a body is sent again on a new connection when a
    // pooled one turns out closed (below), so the pooled one is not probed
    // first: a system call less per request.
    std::unique_ptr<Connection> conn = impl_->TakeIdle(poolKey, req.body.has_value());
    bool reused = conn != nullptr;
    if (!conn) {
      // Wait for a new connection, or for one of this thread's connections
      // to the host that comes free first.
      auto w = std::make_shared<Waiter>(ex);
      startDials(impl_, DialTarget{req.scheme, req.host, port, key}, poolKey, impl_->StartWaiting(poolKey, w), ex);
      cancel->waiter = w.get();
      if (!w->done && !cancel->fired) co_await w->wake.async_wait(kTok);
      cancel->waiter = nullptr;
      if (!w->done) {
        // Left while waiting; the dials go on for the requests after it.
        impl_->StopWaiting(poolKey, w.get());
        w->done = true;
      }
      if (cancel->fired) {
        if (w->conn) impl_->PutIdle(std::move(w->conn));
        co_return cancelled(std::move(result));
      }
      if (!w->conn) {
        result.error = std::move(w->error);
        co_return result;
      }
      conn = std::move(w->conn);
      reused = w->handedOver;
    }

    cancel->socket = &conn->Socket();
    auto [wec, written] = co_await onStream(*conn, [&](auto& s) { return http::async_write(s, msg, kTok); });
    result.requestWritten = result.requestWritten || written > 0;
    error_code ec = wec;
    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    if (!ec) {
      // Informational replies other than 101 are skipped; the final one follows.
      for (;;) {
        parser->header_limit(static_cast<std::uint32_t>(kReplyHeaderLimit));
        parser->body_limit(boost::none);
        if (req.method == "HEAD") parser->skip(true);
        ec = co_await bufferHeader(*conn);
        if (ec) break;
        auto [rec, n] =
            co_await onStream(*conn, [&](auto& s) { return http::async_read_header(s, conn->buffer, *parser, kTok); });
        ec = rec;
        if (ec) break;
        unsigned status = parser->get().result_int();
        if (status >= 200 || status == 101) break;
        parser = std::make_unique<http::response_parser<http::buffer_body>>();
      }
    }
    cancel->socket = nullptr;
    if (cancel->fired) {
      co_return cancelled(std::move(result));
    }
    if (ec) {
      // A pooled connection that the backend had already closed: try once
      // more on a new one, unless a body may have reached the backend.
      if (reused && nothingReceived(ec) && (!req.body || written == 0)) continue;
      result.error = "read from " + key + ": " + ec.message();
      if (wec) result.error = "write to " + key + ": " + ec.message();
      co_return result;
    }
    const bool gzip = askGzip && beast::iequals(parser->get()[http::field::content_encoding], "gzip");
    cancel->socket = &conn->Socket();
    result.reply = std::make_unique<ReplyImpl>(*impl_, std::move(conn), std::move(cancel), std::move(parser), gzip);
    co_return result;
  }
}

Transport& transport() {
  // Never destroyed: idle connections must not outlive the I/O context at exit.
  static Transport* client = new Transport();
  return *client;
}

}  // namespace proxyClient
