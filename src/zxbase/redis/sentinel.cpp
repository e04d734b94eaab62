// Finding a pool's master through its Sentinels, and hearing of switches.
#include <hiredis/hiredis.h>

#include <array>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long one Sentinel may take to answer; a pool's shorter deadline wins.
constexpr auto kAskDeadline = std::chrono::milliseconds(500);
// The wait before the Sentinels are asked again for a subscription.
constexpr auto kWatchRetry = std::chrono::seconds(1);
// A subscription is pinged this often, and given up (for the next Sentinel)
// when nothing came back for kWatchSilence: a Sentinel that hangs.
constexpr auto kWatchPing = std::chrono::seconds(1);
constexpr auto kWatchSilence = std::chrono::seconds(3);

// Cuts a socket once `after` has passed, unless destroyed before: what is
// under way on it fails at once. A socket's operations run on one strand, so
// the flag needs no lock.
class CutAfter {
 public:
  CutAfter(tcp::socket& sock, Clock::duration after) : timer_(sock.get_executor()) {
    if (after <= Clock::duration::zero()) return;
    timer_.expires_after(after);
    timer_.async_wait([&sock, armed = armed_](error_code ec) {
      if (ec || !*armed) return;
      *armed = false;
      platform::Cut(sock);
    });
  }
  ~CutAfter() {
    *armed_ = false;
    timer_.cancel();
  }
  CutAfter(const CutAfter&) = delete;
  CutAfter& operator=(const CutAfter&) = delete;

 private:
  std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
  asio::steady_timer timer_;
};

// Replies read one after another from a socket.
class Replies {
 public:
  explicit Replies(tcp::socket& sock) : sock_(sock), reader_(redisReaderCreate(), &redisReaderFree) {
    if (!reader_) throw std::bad_alloc();
  }

  // The next reply, or null and why not.
  asio::awaitable<std::pair<Reply, std::string>> Next() {
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        co_return std::pair<Reply, std::string>(nullptr, std::string("protocol error: ") + reader_->errstr);
      }
      if (raw != nullptr) co_return std::pair<Reply, std::string>(Reply(static_cast<redisReply*>(raw)), "");
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(in_), kTuple);
      if (ec) {
        co_return std::pair<Reply, std::string>(
            nullptr, ec == asio::error::eof ? std::string("server closed the connection") : ec.message());
      }
      (void)redisReaderFeed(reader_.get(), in_.data(), n);
    }
  }

 private:
  tcp::socket& sock_;
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader_;
  std::array<char, 4096> in_{};
};

// Sends one command and reads its reply (an error reply becomes the error).
asio::awaitable<std::pair<Reply, std::string>> roundTrip(tcp::socket& sock, const std::vector<std::string>& args) {
  std::string encoded;
  detail::Encode(args, encoded);
  auto [ec, ignored] = co_await asio::async_write(sock, asio::buffer(encoded), kTuple);
  if (ec) co_return std::pair<Reply, std::string>(nullptr, ec.message());
  Replies replies(sock);
  std::pair<Reply, std::string> got = co_await replies.Next();
  if (got.first && got.first->type == REDIS_REPLY_ERROR) {
    got.second.assign(got.first->str, got.first->len);
    got.first.reset();
  }
  co_return got;
}

std::string text(const redisReply* r) {
  return r != nullptr && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? std::string(r->str, r->len)
                                                                                           : std::string();
}

}  // namespace

namespace detail {

Clock::duration AskDeadline(Clock::duration poolDeadline) {
  return poolDeadline > Clock::duration::zero() ? std::min<Clock::duration>(kAskDeadline, poolDeadline)
                                                : Clock::duration(kAskDeadline);
}

asio::awaitable<std::pair<std::optional<std::string>, std::string>> AskSentinel(const asio::any_io_executor& ex,
                                                                               const std::string& sentinel,
                                                                               const std::string& master,
                                                                               Clock::duration deadline) {
  using Answer = std::pair<std::optional<std::string>, std::string>;
  // Arguments of co_await expressions are named: g++ 12 may destroy their
  // temporaries twice.
  const std::optional<std::string> address = sentinel;
  const std::vector<std::string> ask{"SENTINEL", "get-master-addr-by-name", master};
  tcp::socket sock(ex);
  const CutAfter guard(sock, deadline);
  if (std::string error = co_await Dial(sock, address, Clock::duration::zero()); !error.empty()) {
    co_return Answer(std::nullopt, error);
  }
  auto [reply, error] = co_await roundTrip(sock, ask);
  if (!reply) co_return Answer(std::nullopt, error);
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
    co_return Answer(std::nullopt, "names no master \"" + master + "\"");
  }
  std::string host = text(reply->element[0]);
  const std::string port = text(reply->element[1]);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  co_return Answer(host + ":" + port, "");
}

asio::awaitable<std::string> Dial(tcp::socket& sock, const std::optional<std::string>& address,
                                  Clock::duration deadline) {
  std::string host;
  int port = 0;
  std::string error;
  if (!SplitAddress(address, host, port, error)) co_return error;
  const CutAfter guard(sock, deadline);
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(sock.get_executor());
    auto [rec, found] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    ec = rec;
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  if (!ec) {
    auto [cec, ignored] = co_await asio::async_connect(sock, endpoints, kTuple);
    ec = cec;
  }
  if (ec) co_return "dial tcp " + *address + ": " + ec.message();
  sock.set_option(tcp::no_delay(true), ec);
  co_return "";
}

asio::awaitable<std::string> CheckRole(tcp::socket& sock, Clock::duration deadline) {
  const CutAfter guard(sock, deadline);
  const std::vector<std::string> role{"ROLE"};
  auto [reply, error] = co_await roundTrip(sock, role);
  if (!reply) co_return "ROLE: " + error;
  const std::string is =
      reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 ? text(reply->element[0]) : std::string();
  if (is == "master") co_return "";
  co_return "not a master (ROLE " + (is.empty() ? std::string("unreadable") : is) + ")";
}

bool SaysReadOnly(const redisReply& reply) {
  return reply.type == REDIS_REPLY_ERROR && std::string_view(reply.str, reply.len).find("READONLY") != std::string_view::npos;
}

}  // namespace detail

asio::awaitable<std::pair<std::optional<std::string>, std::string>> FindMaster(std::string_view poolName) {
  std::shared_ptr<Pool> pool = FindPool(poolName);
  if (!pool || !pool->SentinelsOf()) {
    co_return std::pair<std::optional<std::string>, std::string>(
        std::nullopt, "redis pool \"" + std::string(poolName) + "\" has no Sentinels");
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const Sentinels& sentinels = *pool->SentinelsOf();
  std::string why;
  for (const std::string& sentinel : sentinels.addresses) {
    auto [master, error] = co_await detail::AskSentinel(ex, sentinel, sentinels.master, detail::AskDeadline(pool->Deadline()));
    if (master) co_return std::pair<std::optional<std::string>, std::string>(std::move(master), "");
    why += (why.empty() ? "Sentinel " : "; Sentinel ") + sentinel + ": " + error;
  }
  co_return std::pair<std::optional<std::string>, std::string>(std::nullopt, why);
}

struct SentinelWatch::State {
  asio::io_context io;
  std::thread thread;
};

namespace {

// Pings a subscription every kWatchPing; cuts it once nothing was heard on
// it for kWatchSilence. Ends when a ping cannot be written (the subscription
// was cut or closed by either side).
asio::awaitable<void> keepAlive(std::shared_ptr<tcp::socket> sock, std::shared_ptr<const Clock::time_point> heard) {
  std::string ping;
  detail::Encode({"PING"}, ping);
  asio::steady_timer timer(sock->get_executor());
  for (;;) {
    timer.expires_after(kWatchPing);
    (void)co_await timer.async_wait(kTuple);
    if (Clock::now() - *heard > kWatchSilence) {
      platform::Cut(*sock);
      co_return;
    }
    auto [ec, ignored] = co_await asio::async_write(*sock, asio::buffer(ping), kTuple);
    if (ec) co_return;
  }
}

// Listens to one pool's Sentinels, one at a time, for switches of its master.
asio::awaitable<void> watch(std::shared_ptr<Pool> pool) {
  const Sentinels& sentinels = *pool->SentinelsOf();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    for (const std::string& sentinel : sentinels.addresses) {
      const std::optional<std::string> address = sentinel;
      auto sock = std::make_shared<tcp::socket>(ex);
      {
        const CutAfter guard(*sock, detail::AskDeadline(pool->Deadline()));
        if (!(co_await detail::Dial(*sock, address, Clock::duration::zero())).empty()) continue;
        std::string encoded;
        detail::Encode({"SUBSCRIBE", "+switch-master"}, encoded);
        auto [ec, ignored] = co_await asio::async_write(*sock, asio::buffer(encoded), kTuple);
        if (ec) continue;
      }
      auto heard = std::make_shared<Clock::time_point>(Clock::now());
      asio::co_spawn(ex, keepAlive(sock, heard), asio::detached);
      // Messages: ["message", "+switch-master", "<master> <old ip> <old port> <new ip> <new port>"];
      // the rest are the answers to the pings.
      Replies replies(*sock);
      for (;;) {
        auto [reply, error] = co_await replies.Next();
        if (!reply) break;
        *heard = Clock::now();
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3 || text(reply->element[0]) != "message") continue;
        const std::string event = text(reply->element[2]);
        if (event.rfind(sentinels.master + " ", 0) != 0) continue;
        pool->NoteSwitch();
        zxlog::PlainLine("redis master \"" + sentinels.master + "\" switched (" + event + "), told by Sentinel " +
                         sentinel);
      }
      // The pings end on the cut; the last of the two to let go closes it.
      platform::Cut(*sock);
    }
    pause.expires_after(kWatchRetry);
    (void)co_await pause.async_wait(kTuple);
  }
}

}  // namespace

SentinelWatch::SentinelWatch() : state_(std::make_unique<State>()) {
  std::size_t watched = 0;
  for (const std::shared_ptr<Pool>& pool : detail::SentinelPools()) {
    asio::co_spawn(state_->io, watch(pool), asio::detached);
    ++watched;
  }
  if (watched > 0) state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

SentinelWatch::~SentinelWatch() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace zxbase::redis
