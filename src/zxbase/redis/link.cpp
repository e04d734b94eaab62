// The per-context connections that carry the commands: one connection per
// pool and I/O context, commands pipelined on it, each with its deadline.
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/reactor/reactor.h"
#include "zxbase/redis/internal.h"
#include "zxlog/plainlog.h"

namespace zxbase::redis {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = Pool::Clock;
using Strand = asio::strand<asio::any_io_executor>;
using Replies = std::vector<Reply>;
using detail::Late;
// How a batch of commands learns its outcome: the replies, or none and the
// error's text, handed over on the executor of the coroutine that issued it.
struct Done {
  asio::any_io_executor ex;
  asio::any_completion_handler<void(Replies, std::string)> handler;
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadPiece = 16 * 1024;
// A connection unused for this long is looked at before it is used again.
constexpr auto kProbeAfter = std::chrono::seconds(1);
// How long a connection taken out of use at a deadline waits for the replies
// still owed to it before it is closed.
constexpr auto kRetiredGrace = std::chrono::seconds(30);
// The first wait before the Sentinels are asked again when they named no
// usable master; it doubles up to kMostBackoff.
constexpr auto kFirstBackoff = std::chrono::milliseconds(50);
constexpr auto kMostBackoff = std::chrono::milliseconds(500);

// Hands a batch's outcome to its coroutine on the coroutine's own executor
// (never inline: the coroutine may issue its next command at once).
void complete(Done done, Replies replies, std::string error) {
  asio::post(done.ex, [handler = std::move(done.handler), replies = std::move(replies), error = std::move(error)]() mutable {
    std::move(handler)(std::move(replies), std::move(error));
  });
}

// "2s", "1.5s" or "250ms".
std::string durationText(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms > 1000 && ms % 100 == 0) return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + "s";
  return std::to_string(ms) + "ms";
}

// One connection and the commands issued on it, answered in order. Every
// member is used on the strand only. A read is pending only while commands
// wait for replies, and a deadline wait only while they wait too, so an
// unused connection holds no work on its context.
//
// When the oldest command passes its deadline, every caller waiting on the
// connection is failed and the connection is retired: it takes no more
// commands, but stays open for a while to learn what the server did with the
// commands it had been sent (a paused server carries them out when it
// resumes); each batch answered then goes to its late handler.
//
// A connection of a pool with Sentinels finds its master first (see
// redis.h), and is drained (takes no more commands, closes once answered)
// on a READONLY reply or when its pool's master switched.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(Strand strand, std::shared_ptr<const Pool> pool)
      : strand_(std::move(strand)), pool_(std::move(pool)), sock_(strand_), timer_(strand_), backoff_(strand_),
        reader_(redisReaderCreate()), switches_(pool_->Switches()), address_(pool_->Address()) {
    if (reader_ == nullptr) throw std::bad_alloc();
  }
  ~Link() { redisReaderFree(reader_); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts connecting; commands enqueued meanwhile go out once connected.
  void Start() {
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->connect(); }, asio::detached);
  }

  // `count` commands, encoded one after another, answered together.
  void Enqueue(std::string commands, std::size_t count, Done done, Late late) {
    lastUsed_ = Clock::now();
    waiting_.push_back(Waiting{std::move(done), std::move(late), false, count, {}, lastUsed_ + pool_->Deadline()});
    waiting_.back().replies.reserve(count);
    ++unsent_;
    pending_ += commands;
    armDeadline();
    if (open_) pump();
  }

  // Takes more commands: neither closed, retired at a deadline nor drained.
  [[nodiscard]] bool Usable() const { return !dead_ && !retired_ && !draining_; }
  // Made before the last master switch of its pool that was heard of.
  [[nodiscard]] bool Stale() const { return switches_ != pool_->Switches(); }
  // Takes no more commands; closes once those in flight are answered.
  void Drain() {
    draining_ = true;
    if (waiting_.empty()) (void)close();
  }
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

  // Closes the connection; callers still waiting fail with `error`.
  void Fail(const std::string& error) {
    for (Waiting& w : close()) {
      if (!w.failed) complete(std::move(w.done), {}, error);
    }
  }

 private:
  struct Waiting {
    Done done;
    Late late;
    bool failed;       // the caller was failed already; replies go to `late`
    std::size_t left;  // replies still to come
    Replies replies;
    Clock::time_point due;
  };

  // Ends the connection for good; returns the commands still waiting. The
  // socket is cut, not closed: a read or write may be under way on it, and
  // the descriptor goes with the link, once no operation holds it.
  std::deque<Waiting> close() {
    dead_ = true;
    open_ = false;
    platform::Cut(sock_);
    timer_.cancel();
    backoff_.cancel();
    pending_.clear();
    unsent_ = 0;
    return std::exchange(waiting_, {});
  }

  // Keeps one timer wait pending while commands wait. Deadlines grow in the
  // order commands are issued, so the oldest waiting command's comes first; a
  // wake-up that finds it answered waits again for the next one's.
  void armDeadline() {
    if (timing_ || waiting_.empty() || pool_->Deadline() <= Clock::duration::zero()) return;
    timing_ = true;
    timer_.expires_at(waiting_.front().due);
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](error_code) {
      self->timing_ = false;
      if (self->dead_ || self->retired_ || self->waiting_.empty()) return;
      if (self->waiting_.front().due <= Clock::now()) return self->retire();
      self->armDeadline();
    }));
  }

  // The oldest command passed its deadline: it fails, and so does every
  // other caller on the connection, which takes no more commands. Commands
  // not yet written are dropped; for the others the connection waits up to
  // kRetiredGrace.
  void retire() {
    retired_ = true;
    const std::string prefix = "redis " + where() + ": ";
    const std::string deadline = durationText(pool_->Deadline());
    std::string error = prefix + "no reply within the " + deadline + " deadline; connection replaced";
    if (!open_ && !unresolved_.empty()) {
      error = prefix + "no master within the " + deadline + " deadline (" + unresolved_ + ")";
    }
    const std::string behind =
        prefix + "connection replaced: an earlier command got no reply within the " + deadline + " deadline";
    std::deque<Waiting> unsent;
    for (; unsent_ > 0; --unsent_) {
      unsent.push_front(std::move(waiting_.back()));
      waiting_.pop_back();
    }
    pending_.clear();
    for (Waiting& w : waiting_) {
      complete(std::move(w.done), {}, std::exchange(error, behind));
      w.failed = true;
    }
    for (Waiting& w : unsent) complete(std::move(w.done), {}, std::exchange(error, behind));
    if (waiting_.empty()) {
      (void)close();
      return;
    }
    timer_.expires_after(kRetiredGrace);
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
      if (!ec && !self->dead_) (void)self->close();
    }));
  }

  // The server this connection dials or reached, for error texts.
  std::string where() const {
    if (address_) return *address_;
    if (const std::optional<Sentinels>& sentinels = pool_->SentinelsOf()) return "master \"" + sentinels->master + "\"";
    return "";
  }

  asio::awaitable<void> connect() {
    if (pool_->SentinelsOf()) {
      co_await resolve();
      co_return;
    }
    const std::string error = co_await detail::Dial(sock_, address_, Clock::duration::zero());
    if (dead_) co_return;
    if (!error.empty()) {
      detail::LogInitError(address_, error);
      Fail(error);
      co_return;
    }
    open_ = true;
    pump();
  }

  // Connects to the master the Sentinels name, once it answers ROLE as one;
  // asks again after a back-off until then, or until the deadline of the
  // waiting commands closes the connection.
  asio::awaitable<void> resolve() {
    const Sentinels& sentinels = *pool_->SentinelsOf();
    const asio::any_io_executor ex = strand_;
    const Clock::duration ask = detail::AskDeadline(pool_->Deadline());
    auto backoff = std::chrono::duration_cast<Clock::duration>(kFirstBackoff);
    for (;;) {
      // Each Sentinel in turn; one that names a server that is not a master
      // (an old one) is passed over for the next.
      std::string why;
      for (const std::string& sentinel : sentinels.addresses) {
        auto [master, problem] = co_await detail::AskSentinel(ex, sentinel, sentinels.master, ask);
        if (dead_) co_return;
        if (master) {
          problem = co_await detail::Dial(sock_, master, ask);
          if (problem.empty()) problem = co_await detail::CheckRole(sock_, ask);
          if (dead_) co_return;
          if (problem.empty()) {
            address_ = std::move(master);
            open_ = true;
            pump();
            co_return;
          }
          problem = *master + ": " + problem;
          error_code ignored;
          sock_.close(ignored);
        }
        why += (why.empty() ? "Sentinel " : "; Sentinel ") + sentinel + ": " + problem;
      }
      if (unresolved_.empty()) zxlog::PlainLine("redis " + where() + " not found: " + why + "; asking again");
      unresolved_ = std::move(why);
      backoff_.expires_after(backoff);
      (void)co_await backoff_.async_wait(kTuple);
      if (dead_) co_return;
      backoff = std::min<Clock::duration>(backoff * 2, kMostBackoff);
    }
  }

  // Starts the write of what is enqueued and the read of what is awaited,
  // unless they are under way.
  void pump() {
    if (dead_) return;
    if (!writing_ && !pending_.empty()) {
      writing_ = true;
      out_.clear();
      out_.swap(pending_);
      unsent_ = 0;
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
      // A master the Sentinels demoted: the next command finds the new one.
      if (pool_->SentinelsOf() && detail::SaysReadOnly(*reply)) draining_ = true;
      Waiting& front = waiting_.front();
      front.replies.push_back(std::move(reply));
      if (--front.left > 0) continue;
      Waiting done = std::move(front);
      waiting_.pop_front();
      if (!done.failed) {
        complete(std::move(done.done), std::move(done.replies), std::string());
      } else if (done.late) {
        done.late(std::move(done.replies));
      }
    }
    if ((retired_ || draining_) && waiting_.empty()) {
      (void)close();
      return;
    }
    // Nothing left to time: a pending wait would hold the context's run().
    if (waiting_.empty() && timing_) timer_.cancel();
    pump();
  }

  Strand strand_;
  const std::shared_ptr<const Pool> pool_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  asio::steady_timer backoff_;  // between rounds of asking the Sentinels
  redisReader* reader_;
  const std::uint64_t switches_;          // the pool's master switches when made
  std::optional<std::string> address_;   // the server dialled; a master once found
  std::string unresolved_;               // why the Sentinels' last answer was no master
  std::string pending_;        // encoded commands not yet written
  std::string out_;            // the commands being written
  std::array<char, kReadPiece> in_;
  std::deque<Waiting> waiting_;  // one per batch enqueued, oldest first
  std::size_t unsent_ = 0;       // the newest of waiting_ whose commands are in pending_
  bool open_ = false;            // connected
  bool writing_ = false;
  bool reading_ = false;
  bool timing_ = false;          // a deadline wait is pending
  bool retired_ = false;  // taken out of use at a deadline
  bool draining_ = false;  // takes no more commands (READONLY, a master switch)
  bool dead_ = false;     // closed
  Clock::time_point lastUsed_;
};

// The connection of one pool on one I/O context.
class Pipeline {
 public:
  Pipeline(Strand strand, std::shared_ptr<const Pool> pool) : strand_(std::move(strand)), pool_(std::move(pool)) {}

  const Strand& Executor() const { return strand_; }

  // At the end of the context. The waiting commands' coroutines hold this
  // pipeline, so dropping them here is what lets both go.
  void Abandon() {
    if (link_) link_->Abandon();
    link_.reset();
  }

  // On the strand.
  void Submit(std::string commands, std::size_t count, Done done, Late late) {
    // Made before its master switched: the commands in flight finish there.
    if (link_ && link_->Usable() && link_->Stale()) link_->Drain();
    if (link_ && link_->Usable() && link_->Quiet()) {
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
    const bool fresh = !link_ || !link_->Usable();
    if (fresh) link_ = std::make_shared<Link>(strand_, pool_);
    link_->Enqueue(std::move(commands), count, std::move(done), std::move(late));
    // Connecting may fail before it first waits: the commands must be queued by then.
    if (fresh) link_->Start();
  }

 private:
  Strand strand_;
  const std::shared_ptr<const Pool> pool_;
  std::shared_ptr<Link> link_;
};

// The pipelines of one I/O context, one per pool; they end with the context.
class Pipelines final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // Made after the context's socket service, so shut down before it: the
  // links let go of their sockets here.
  explicit Pipelines(asio::execution_context& ctx) : service(ctx) { platform::WatchSocketsFirst(ctx); }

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

namespace detail {

asio::awaitable<std::pair<Replies, std::string>> Send(std::shared_ptr<Pool> pool, std::string encoded,
                                                      std::size_t count, Late late) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Pipeline> pipeline =
      asio::use_service<Pipelines>(asio::query(ex, asio::execution::context)).For(pool, ex);
  auto initiation = [pipeline, ex, count, commands = std::move(encoded), late = std::move(late)](auto handler) mutable {
    asio::dispatch(pipeline->Executor(), [pipeline, count, commands = std::move(commands), late = std::move(late),
                                          done = Done{ex, std::move(handler)}]() mutable {
      pipeline->Submit(std::move(commands), count, std::move(done), std::move(late));
    });
  };
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // those twice.
  std::pair<Replies, std::string> outcome;
  std::tie(outcome.first, outcome.second) =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Replies, std::string)>(std::move(initiation),
                                                                                                asio::use_awaitable);
  co_return outcome;
}

}  // namespace detail
}  // namespace zxbase::redis
