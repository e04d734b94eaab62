// The Redis layer without a Redis server: pool list parsing, unreachable
// servers, unknown pools, and deadlines against a local silent peer.
#include "zxbase/redis/redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zxbase/redis/await.h"
#include "zxbase/redis/capture.h"

namespace redis = zxbase::redis;
using namespace std::chrono_literals;

namespace {

// A loopback port. With `silent` false nothing listens on it (bound, then
// released); with `silent` true a peer accepts connections and never answers
// until Close, which resets them.
class LocalPort {
 public:
  // The port field is left 0, so the kernel picks a free port and getsockname reads it back. Tests
  // can therefore run side by side without agreeing on port numbers.
  explicit LocalPort(bool silent) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (!silent) {
      close(fd_);
      // With fd_ at -1, Close returns at once; no acceptor thread was started that it would have
      // to join.
      fd_ = -1;
      return;
    }
    listen(fd_, 256);
    acceptor_ = std::thread([this] {
      // Connections are only collected, never read or answered. The loop ends when accept fails,
      // which Close brings about.
      for (int conn; (conn = accept(fd_, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mu_);
        accepted_.push_back(conn);
      }
    });
  }
  ~LocalPort() { Close(); }

  // The lock is needed because the acceptor thread may be appending at the same moment.
  size_t Accepted() {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }
  // The order matters: shutdown wakes the blocked accept, join waits for the thread to leave, and
  // only then is the descriptor closed, so the thread never calls accept on a closed or reused
  // number. After the join nobody else appends to accepted_, which is why it is read without the
  // lock. A second call, such as the destructor's, does nothing.
  void Close() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);  // ends the acceptor's accept()
    acceptor_.join();
    close(fd_);
    fd_ = -1;
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly end
    // of stream.
    const linger reset{1, 0};
    for (int conn : accepted_) {
      setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(conn);
    }
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> accepted_;
};

TEST(RedisPoolList, ParsedExactlyWithoutTrimming) {
  struct Case {
    std::string text;
    std::map<std::string, std::optional<std::string>> pools;  // name -> address
    std::vector<std::string> absent;
  };
  // Entries are split at commas, then at equals signs, and spaces stay part of the name or
  // address. The address ends at a second equals sign: "other=a:1=b:2" gives "a:1". A name without
  // an equals sign has no address at all, which differs from an empty one. Of two entries with one
  // name the later wins, and a trailing comma adds a pool with an empty name.
  const std::vector<Case> cases = {
      {"other=127.0.0.1:6379", {{"other", "127.0.0.1:6379"}}, {""}},
      {"other=127.0.0.1:6379,cache=10.0.0.1:7000",
       {{"other", "127.0.0.1:6379"}, {"cache", "10.0.0.1:7000"}},
       {""}},
      {"other = 127.0.0.1:6379", {{"other ", " 127.0.0.1:6379"}}, {"other"}},
      {"other", {{"other", std::nullopt}}, {}},
      {"", {{"", std::nullopt}}, {"other"}},
      {"other=a:1=b:2", {{"other", "a:1"}}, {}},
      {"other=a:1,other=b:2", {{"other", "b:2"}}, {}},
      {"other=a:1,", {{"other", "a:1"}, {"", std::nullopt}}, {}},
      {"other=", {{"other", ""}}, {}},
  };
  for (const Case& c : cases) {
    // Each case rebuilds the registry, so a pool left by the case before can't satisfy or spoil
    // the checks; "other = ..." relies on this to find "other" absent.
    redis::InitRedisBySize(c.text, 240s, 2s);
    for (const auto& [name, address] : c.pools) {
      auto pool = redis::FindPool(name);
      ASSERT_NE(pool, nullptr) << c.text << ": pool [" << name << "]";
      EXPECT_EQ(pool->Address(), address) << c.text << ": pool [" << name << "]";
      EXPECT_EQ(pool->IdleTimeout(), 240s);
      EXPECT_EQ(pool->Deadline(), 2s);
    }
    for (const auto& name : c.absent) {
      EXPECT_EQ(redis::FindPool(name), nullptr) << c.text << ": pool [" << name << "]";
    }
  }
  // Rebuilding replaces the whole registry.
  redis::InitRedisBySize("a=x:1", 240s, 2s);
  redis::InitRedisBySize("b=x:1", 240s, 2s);
  EXPECT_EQ(redis::FindPool("a"), nullptr);
  EXPECT_NE(redis::FindPool("b"), nullptr);
}

TEST(RedisCommands, UnreachableServerLogsConnectAndTagLines) {
  // The port was bound and released, so connecting is refused at once and the cases don't have to
  // wait for the 2s deadline.
  LocalPort nothing(false);
  const std::string addr = nothing.Address();
  // Three ways to fail before any command is sent: "other" is refused, "bare" has no address, and
  // "bad" has a port that is not a number.
  redis::InitRedisBySize("other=" + addr + ",bare,bad=127.0.0.1:port", 240s, 2s);
  const std::string refused = "dial tcp " + addr + ": Connection refused";
  const std::vector<zxbase::Value> keys = {std::string("k1"), int64_t{2}};

  struct Case {
    std::string name;
    std::function<bool()> failsWithValue;
    std::vector<std::string> lines;
  };
  // Every failure gives two lines, first the connection attempt with the pool's address, then the
  // command's tag with the same reason. The caller sees only the command's neutral value: 0, false
  // or an empty Value.
  const std::vector<Case> cases = {
      {"LLEN",
       [] { return Await(redis::LLEN("other", "k")) == 0; },
       {"redis addr [" + addr + "] init error:[" + refused + "]",
        "redisutil-LLENError " + refused}},
      {"Del",
       [&] { return !Await(redis::Del("other", keys)); },
       {"redis addr [" + addr + "] init error:[" + refused + "]", "redisutil-DELError " + refused}},
      {"LPOP",
       [] { return std::holds_alternative<std::monostate>(Await(redis::LPOP("other", "k"))); },
       {"redis addr [" + addr + "] init error:[" + refused + "]",
        "redisutil-LPopError " + refused}},
      {"RPUSH",
       [] { return !Await(redis::RPUSH("other", "k", {int64_t{1}})); },
       {"redis addr [" + addr + "] init error:[" + refused + "]",
        "redisutil-RPUSHError " + refused}},
      {"no address",
       [] { return Await(redis::LLEN("bare", "k")) == 0; },
       {"redis addr [] init error:[missing address]", "redisutil-LLENError missing address"}},
      {"bad port",
       [] { return Await(redis::LLEN("bad", "k")) == 0; },
       {"redis addr [127.0.0.1:port] init error:[dial tcp 127.0.0.1:port: invalid port]",
        "redisutil-LLENError dial tcp 127.0.0.1:port: invalid port"}},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // each command tries anew
      bool failed = false;
      auto lines = CaptureLines([&] { failed = c.failsWithValue(); });
      EXPECT_TRUE(failed) << c.name;
      // Whole vectors are compared, so the second attempt must log the connect line again and
      // nothing may be added.
      EXPECT_EQ(lines, c.lines) << c.name;
    }
  }
}

TEST(RedisCommands, UnknownPoolIsCaughtByTheGuard) {
  // The registry holds "cache" only, while every command below asks for "other".
  redis::InitRedisBySize("cache=127.0.0.1:1", 240s, 2s);
  const std::vector<zxbase::Value> keys = {std::string("k")};
  struct Case {
    std::string name;
    std::function<bool()> failsWithValue;
  };
  const std::vector<Case> cases = {
      {"LLEN", [] { return Await(redis::LLEN("other", "k")) == 0; }},
      {"Del", [&] { return !Await(redis::Del("other", keys)); }},
      {"LPOP", [] { return std::holds_alternative<std::monostate>(Await(redis::LPOP("other", "k"))); }},
      {"RPUSH", [] { return !Await(redis::RPUSH("other", "k", {int64_t{1}})); }},
      {"batch", [] {
         std::vector<redis::Tagged> commands = {{redis::kLLenTag, {"LLEN", "k"}}, {redis::kDelTag, {"DEL", "k"}}};
         std::vector<redis::Reply> replies = Await(redis::Commands("other", std::move(commands)));
         // A batch that could not be sent still gives one null reply for each command, so callers
         // can index the result by command.
         return replies.size() == 2 && !replies[0] && !replies[1];
       }},
  };
  for (const Case& c : cases) {
    bool failed = false;
    auto lines = CaptureLines([&] { failed = c.failsWithValue(); });
    EXPECT_TRUE(failed) << c.name;
    // The pool message comes first and at least two more lines follow, whose exact number and text
    // are left open apart from their ",0" ending.
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[0], "redis pool \"other\" is not configured") << c.name;
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with(",0")) << lines[i];
      EXPECT_EQ(lines[i].find("redis addr"), std::string::npos) << "no connection is tried";
    }
  }
}

// A server that takes the connection and never answers: the oldest command
// fails at its deadline with a line naming the store, the address and the
// deadline; the connection is closed, failing the commands behind it; the next
// command opens a new connection.
TEST(RedisCommands, CommandsPastTheirDeadlineCloseTheConnection) {
  LocalPort silent(true);
  redis::InitRedisBySize("other=" + silent.Address(), 240s, 300ms);
  const std::string prefix = "redis " + silent.Address() + ": ";

  std::vector<std::int64_t> lengths;
  std::vector<std::chrono::steady_clock::duration> took;
  auto lines = CaptureLines([&] {
    // The context runs until the commands are done (the retired connection
    // would keep it running while it waits for late replies).
    boost::asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      // The lambda itself is handed to co_spawn, not the result of calling it, so co_spawn keeps
      // the closure alive while the coroutine is suspended. One thread runs the context, so the
      // shared vectors need no lock.
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            lengths.push_back(co_await redis::LLEN("other", "k"));
            took.push_back(std::chrono::steady_clock::now() - start);
            // The last of the three to finish stops the context; stopping earlier would leave the
            // others without a result.
            if (lengths.size() == 3) io.stop();
          },
          boost::asio::detached);
    }
    io.run();
    // The context's next command dials again, and meets the same deadline.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          lengths.push_back(co_await redis::LLEN("other", "k"));
          io.stop();
        },
        boost::asio::detached);
    // A stopped context returns from run at once until it is restarted, so without this the fourth
    // command would never be carried out.
    io.restart();
    io.run();
  });
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{0, 0, 0, 0}));
  ASSERT_EQ(took.size(), 3u);
  for (auto t : took) {
    // The lower bound holds for the commands behind as well: they fail when the oldest one reaches
    // its deadline, not before. The upper bound leaves a second for a slow machine.
    EXPECT_GE(t, 300ms);
    EXPECT_LT(t, 1300ms) << "no command waits much beyond its deadline";
  }
  // The first three commands share one connection and the fourth opens the second.
  EXPECT_EQ(silent.Accepted(), 2u) << "the timed-out connection is replaced, not reused";
  const std::string timedOut = "redisutil-LLENError " + prefix + "no reply within the 300ms deadline; connection replaced";
  const std::string behind =
      "redisutil-LLENError " + prefix + "connection replaced: an earlier command got no reply within the 300ms deadline";
  // The order shows who timed out: the oldest command reports its own deadline, the two behind it
  // report the replaced connection, and the fourth times out by itself on the new one.
  EXPECT_EQ(lines, (std::vector<std::string>{timedOut, behind, behind, timedOut}));
}

}  // namespace
