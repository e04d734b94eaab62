#include "core/proxy/proxyClient/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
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

namespace proxyClient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxIdlePerHost = 2;
constexpr std::uint32_t kReplyHeaderLimit = 10u << 20;
constexpr int kKeepAliveSeconds = 15;
constexpr std::size_t kGzipInputPiece = 16 * 1024;

using Stream = std::variant<tcp::socket, ssl::stream<tcp::socket>>;

// One connection to a backend with the bytes read from it but not yet parsed.
struct Connection {
  Connection(std::string key, Stream s) : key(std::move(key)), stream(std::move(s)) {}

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

}  // namespace

struct Transport::Impl {
  explicit Impl(ssl::context& tls) : tls(tls) {}

  // An idle connection for `key`, preferring one that runs on `ctx` (the
  // caller's I/O context, so its I/O stays on the caller's thread).
  std::unique_ptr<Connection> TakeIdle(const std::string& key, const asio::execution_context* ctx) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto pick = std::find_if(list.rbegin(), list.rend(), [ctx](const auto& c) { return c->Context() == ctx; });
      auto at = pick == list.rend() ? list.end() - 1 : std::prev(pick.base());
      std::unique_ptr<Connection> c = std::move(*at);
      list.erase(at);
      if (c->StillOpen()) return c;
    }
    return nullptr;
  }

  void PutIdle(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mu);
    auto& list = idle[c->key];
    if (list.size() < kMaxIdlePerHost) list.push_back(std::move(c));
  }

  ssl::context& tls;
  mutable std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
};

namespace {

// Cancellation of one exchange: the caller's slot aborts whatever operation
// is in progress and marks the exchange cancelled for the operations after it.
struct Cancel {
  explicit Cancel(asio::cancellation_slot slot) : slot(slot) {
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type) {
        fired = true;
        if (resolver) resolver->cancel();
        if (socket) {
          error_code ignored;
          socket->cancel(ignored);
        }
      });
    }
  }
  ~Cancel() {
    if (slot.is_connected()) slot.clear();
  }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  asio::cancellation_slot slot;
  bool fired = false;
  tcp::resolver* resolver = nullptr;
  tcp::socket* socket = nullptr;
};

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
      inflateInit2(&zs_, 16 + MAX_WBITS);
    }
    finishIfDone();
  }
  ~ReplyImpl() override {
    if (gzip_) inflateEnd(&zs_);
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
      if (zs_.avail_in == 0 && !rawEnded_) {
        const std::span<char> input(in_.get(), kGzipInputPiece);
        auto [n, ec] = co_await readRaw(input);
        if (ec == http::error::end_of_stream) {
          rawEnded_ = true;
        } else if (ec) {
          co_return std::pair{std::size_t{0}, ec};
        }
        if (n > 0 && memberEnded_) {
          inflateReset(&zs_);
          memberEnded_ = false;
        }
        zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
        zs_.avail_in = static_cast<uInt>(n);
        sawInput_ = sawInput_ || n > 0;
      }
      if (zs_.avail_in == 0 && rawEnded_) {
        if (memberEnded_ || !sawInput_) co_return std::pair{std::size_t{0}, error_code{http::error::end_of_stream}};
        co_return std::pair{std::size_t{0}, error_code{http::error::partial_message}};
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out.data());
      zs_.avail_out = static_cast<uInt>(out.size());
      int r = inflate(&zs_, Z_NO_FLUSH);
      std::size_t produced = out.size() - zs_.avail_out;
      if (r == Z_STREAM_END) {
        memberEnded_ = true;
        if (zs_.avail_in > 0) {
          inflateReset(&zs_);
          memberEnded_ = false;
        }
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        co_return std::pair{produced, make_error_code(boost::system::errc::bad_message)};
      }
      if (produced > 0) co_return std::pair{produced, error_code{}};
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
  z_stream zs_{};
  std::unique_ptr<char[]> in_;  // compressed input, only when decoding
  bool rawEnded_ = false;
  bool memberEnded_ = false;
  bool sawInput_ = false;
};

void setKeepAlive(tcp::socket& s) {
  error_code ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

std::string dialError(const OutboundRequest& req, const std::string& port, const error_code& ec) {
  return "dial tcp " + req.host + ":" + port + ": " + ec.message();
}

// Opens a new connection: resolve, connect, and for HTTPS the verified handshake.
asio::awaitable<std::pair<std::unique_ptr<Connection>, std::string>> dial(Transport::Impl& impl,
                                                                           const OutboundRequest& req,
                                                                           const std::string& port,
                                                                           const std::string& key,
                                                                           Cancel& cancel) {
  using Result = std::pair<std::unique_ptr<Connection>, std::string>;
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
    cancel.resolver = &resolver;
    auto [rec, found] = co_await resolver.async_resolve(req.host, port, kTok);
    cancel.resolver = nullptr;
    if (cancel.fired) co_return Result{nullptr, std::string(kContextCanceled)};
    if (rec) co_return Result{nullptr, dialError(req, port, rec)};
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }

  tcp::socket sock(ex);
  cancel.socket = &sock;
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, kTok);
  cancel.socket = nullptr;
  if (cancel.fired) co_return Result{nullptr, std::string(kContextCanceled)};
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
  cancel.socket = &conn->Socket();
  auto [hec] = co_await tlsStream.async_handshake(ssl::stream_base::client, kTok);
  cancel.socket = nullptr;
  if (cancel.fired) co_return Result{nullptr, std::string(kContextCanceled)};
  if (hec) co_return Result{nullptr, "tls: " + hec.message()};
  co_return Result{std::move(conn), ""};
}

bool nothingReceived(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

Transport::Transport() {
  static ssl::context* systemRoots = [] {
    auto* ctx = new ssl::context(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    return ctx;
  }();
  impl_ = std::make_unique<Impl>(*systemRoots);
}

Transport::Transport(ssl::context& tls) : impl_(std::make_unique<Impl>(tls)) {}

Transport::~Transport() = default;

std::size_t Transport::IdleCount(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->idle.find(key);
  return it == impl_->idle.end() ? 0 : it->second.size();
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
  auto cancel = std::make_unique<Cancel>(slot);
  for (;;) {
    if (cancel->fired) {
      result.error = kContextCanceled;
      co_return result;
    }
    std::unique_ptr<Connection> conn = impl_->TakeIdle(key, &asio::query(ex, asio::execution::context));
    const bool reused = conn != nullptr;
    if (!conn) {
      auto [fresh, err] = co_await dial(*impl_, req, port, key, *cancel);
      if (!fresh) {
        result.error = std::move(err);
        co_return result;
      }
      conn = std::move(fresh);
    }

    cancel->socket = &conn->Socket();
    auto [wec, written] = co_await onStream(*conn, [&](auto& s) { return http::async_write(s, msg, kTok); });
    result.requestWritten = result.requestWritten || written > 0;
    error_code ec = wec;
    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    if (!ec) {
      // Informational replies other than 101 are skipped; the final one follows.
      for (;;) {
        parser->header_limit(kReplyHeaderLimit);
        parser->body_limit(boost::none);
        if (req.method == "HEAD") parser->skip(true);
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
      result.error = kContextCanceled;
      co_return result;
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
