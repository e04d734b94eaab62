#include "zxbase/redis/async.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "zxbase/redis/internal.h"
#include "zxlog/plainlog.h"

namespace zxbase::redis {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = Pool::Clock;
using Strand = asio::strand<asio::any_io_executor>;
// How a command learns its outcome: the reply, or null and the error's text,
// handed over on the executor of the coroutine that issued it.
struct Done {
  asio::any_io_executor ex;
  asio::any_completion_handler<void(Reply, std::string)> handler;
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadPiece = 16 * 1024;
// A connection unused for this long is looked at before it is used again.
constexpr auto kProbeAfter = std::chrono::seconds(1);

// Hands a command's outcome to its coroutine on the coroutine's own executor
// (never inline: the coroutine may issue its next command at once).
void complete(Done done, Reply reply, std::string error) {
  asio::post(done.ex, [handler = std::move(done.handler), reply = std::move(reply), error = std::move(error)]() mutable {
    std::move(handler)(std::move(reply), std::move(error));
  });
}

// The RESP encoding of a command.
std::string encode(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* raw = nullptr;
  const int n = redisFormatCommandArgv(&raw, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0) throw std::bad_alloc();
  std::string out(raw, static_cast<std::size_t>(n));
  redisFreeCommand(raw);
  return out;
}

// One connection and the commands issued on it, answered in order. Every
// member is used on the strand only. A read is pending only while commands
// wait for replies, so an unused connection holds no work on its context.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(Strand strand, std::optional<std::string> address)
      : strand_(std::move(strand)), address_(std::move(address)), sock_(strand_), reader_(redisReaderCreate()) {
    if (reader_ == nullptr) throw std::bad_alloc();
  }
  ~Link() { redisReaderFree(reader_); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts connecting; commands enqueued meanwhile go out once connected.
  void Start() {
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->connect(); }, asio::detached);
  }

  void Enqueue(std::string command, Done done) {
    lastUsed_ = Clock::now();
    waiting_.push_back(std::move(done));
    pending_ += command;
    if (open_) pump();
  }

  [[nodiscard]] bool Dead() const { return dead_; }
  [[nodiscard]] Clock::time_point LastUsed() const { return lastUsed_; }
  // Nothing in flight.
  [[nodiscard]] bool Quiet() const { return waiting_.empty(); }

  // Whether a quiet connection still looks usable: the server has neither
  // closed it nor sent anything unasked.
  [[nodiscard]] bool StillOpen() {
    if (!open_) return true;  // still connecting
    char probe;
    const ssize_t n = ::recv(sock_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // At the end of the context: closes the connection and drops what waits,
  // unanswered (their coroutines go with the context).
  void Abandon() { (void)close(); }

  // Closes the connection; commands still waiting fail with `error`.
  void Fail(const std::string& error) {
    for (Done& done : close()) complete(std::move(done), nullptr, error);
  }

 private:
  // Closes the connection for good; returns the commands still waiting.
  std::deque<Done> close() {
    dead_ = true;
    open_ = false;
    error_code ignored;
    sock_.close(ignored);
    pending_.clear();
    return std::exchange(waiting_, {});
  }

  asio::awaitable<void> connect() {
    std::string host;
    int port = 0;
    std::string error;
    if (detail::SplitAddress(address_, host, port, error)) {
      error_code ec;
      std::vector<tcp::endpoint> endpoints;
      const asio::ip::address ip = asio::ip::make_address(host, ec);
      if (!ec) {
        endpoints.emplace_back(ip, static_cast<unsigned short>(port));
      } else {
        tcp::resolver resolver(strand_);
        const std::string service = std::to_string(port);
        auto [rec, found] = co_await resolver.async_resolve(host, service, kTuple);
        ec = rec;
        for (const auto& entry : found) endpoints.push_back(entry.endpoint());
      }
      if (!ec) {
        auto [cec, ignored] = co_await asio::async_connect(sock_, endpoints, kTuple);
        ec = cec;
      }
      if (ec) error = "dial tcp " + *address_ + ": " + ec.message();
    }
    if (dead_) co_return;
    if (!error.empty()) {
      detail::LogInitError(address_, error);
      Fail(error);
      co_return;
    }
    error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
    open_ = true;
    pump();
  }

  // Starts the write of what is enqueued and the read of what is awaited,
  // unless they are under way.
  void pump() {
    if (dead_) return;
    if (!writing_ && !pending_.empty()) {
      writing_ = true;
      out_.clear();
      out_.swap(pending_);
      asio::async_write(sock_, asio::buffer(out_),
                        asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                          self->writing_ = false;
                          if (self->dead_) return;
                          if (ec) return self->Fail(ec.message());
                          self->pump();
                        }));
    }
    if (!reading_ && !waiting_.empty()) {
      reading_ = true;
      sock_.async_read_some(asio::buffer(in_),
                            asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->reading_ = false;
                              if (!self->dead_) self->onRead(ec, n);
                            }));
    }
  }

  void onRead(error_code ec, std::size_t n) {
    if (ec) return Fail(ec == asio::error::eof ? std::string("server closed the connection") : ec.message());
    if (redisReaderFeed(reader_, in_.data(), n) != REDIS_OK) return Fail(std::string("protocol error: ") + reader_->errstr);
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return Fail(std::string("protocol error: ") + reader_->errstr);
      if (raw == nullptr) break;
      Reply reply(static_cast<redisReply*>(raw));
      if (waiting_.empty()) return Fail("protocol error: a reply nobody asked for");
      Done done = std::move(waiting_.front());
      waiting_.pop_front();
      complete(std::move(done), std::move(reply), std::string());
    }
    pump();
  }

  Strand strand_;
  const std::optional<std::string> address_;
  tcp::socket sock_;
  redisReader* reader_;
  std::string pending_;        // encoded commands not yet written
  std::string out_;            // the commands being written
  std::array<char, kReadPiece> in_;
  std::deque<Done> waiting_;   // one per command enqueued, oldest first
  bool open_ = false;          // connected
  bool writing_ = false;
  bool reading_ = false;
  bool dead_ = false;
  Clock::time_point lastUsed_;
};

// The connection of one pool on one I/O context.
class Pipeline {
 public:
  Pipeline(Strand strand, std::shared_ptr<Pool> pool) : strand_(std::move(strand)), pool_(std::move(pool)) {}

  const Strand& Executor() const { return strand_; }

  // At the end of the context. The waiting commands' coroutines hold this
  // pipeline, so dropping them here is what lets both go.
  void Abandon() {
    if (link_) link_->Abandon();
    link_.reset();
  }

  // On the strand.
  void Submit(std::string command, Done done) {
    if (link_ && !link_->Dead() && link_->Quiet()) {
      // Unused past the pool's idle time-out: replaced. Unused for a while:
      // looked at first, so that a connection the server has closed (a
      // restart) does not fail the next command.
      const Clock::duration idle = Clock::now() - link_->LastUsed();
      const Clock::duration timeout = pool_->IdleTimeout();
      if (timeout > Clock::duration::zero() && idle > timeout) {
        link_->Fail("idle time-out");
      } else if (idle > kProbeAfter && !link_->StillOpen()) {
        link_->Fail("server closed the connection");
      }
    }
    const bool fresh = !link_ || link_->Dead();
    if (fresh) link_ = std::make_shared<Link>(strand_, pool_->Address());
    link_->Enqueue(std::move(command), std::move(done));
    // Connecting may fail before it first waits: the command must be queued by then.
    if (fresh) link_->Start();
  }

 private:
  Strand strand_;
  const std::shared_ptr<Pool> pool_;
  std::shared_ptr<Link> link_;
};

// The pipelines of one I/O context, one per pool; they end with the context.
class Pipelines final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Pipelines(asio::execution_context& ctx) : service(ctx) {}

  std::shared_ptr<Pipeline> For(const std::shared_ptr<Pool>& pool, const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    // The pipeline keeps its pool alive, so a key is never reused by another pool.
    std::shared_ptr<Pipeline>& pipeline = byPool_[pool.get()];
    if (!pipeline) pipeline = std::make_shared<Pipeline>(asio::make_strand(ex), pool);
    return pipeline;
  }

 private:
  void shutdown() override {
    std::map<const Pool*, std::shared_ptr<Pipeline>> pipelines;
    {
      std::lock_guard lock(mu_);
      pipelines.swap(byPool_);
    }
    for (auto& [pool, pipeline] : pipelines) pipeline->Abandon();
  }

  std::mutex mu_;
  std::map<const Pool*, std::shared_ptr<Pipeline>> byPool_;
};

}  // namespace

asio::awaitable<Reply> CommandAsync(std::string_view poolName, std::string_view tag, std::vector<std::string> args) {
  std::shared_ptr<Pool> pool = FindPool(poolName);
  Reply reply;
  std::string error;
  if (!pool) {
    error = detail::MissingPool(poolName);
  } else {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<Pipeline> pipeline =
        asio::use_service<Pipelines>(asio::query(ex, asio::execution::context)).For(pool, ex);
    auto initiation = [pipeline, ex, command = encode(args)](auto handler) mutable {
      asio::dispatch(pipeline->Executor(),
                     [pipeline, command = std::move(command), done = Done{ex, std::move(handler)}]() mutable {
                       pipeline->Submit(std::move(command), std::move(done));
                     });
    };
    // Named, not a temporary of the co_await expression: g++ 12 may destroy
    // those twice.
    std::tie(reply, error) = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply, std::string)>(
        std::move(initiation), asio::use_awaitable);
    if (reply && reply->type == REDIS_REPLY_ERROR) {
      error.assign(reply->str, reply->len);
      reply.reset();
    }
  }
  if (!reply) zxlog::PlainLine(std::string(tag) + " " + error);
  co_return reply;
}

asio::awaitable<Value> LPOPAsync(std::string_view pool, std::string_view key) {
  if (!FindPool(pool)) {
    detail::LogUnexpected(detail::MissingPool(pool));
    co_return Value{};
  }
  std::vector<std::string> args{"LPOP", std::string(key)};
  Reply reply = co_await CommandAsync(pool, "redisutil-LPopError", std::move(args));
  co_return ListElement(reply.get());
}

}  // namespace zxbase::redis
