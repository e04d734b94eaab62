// The Redis layer without a Redis server: pool list parsing, unreachable
// servers, unknown pools and pool exhaustion against a local silent peer.
#include "zxbase/redis/redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "zxbase/redis/capture.h"

namespace redis = zxbase::redis;

namespace {

// A loopback port. With `silent` false nothing listens on it (bound, then
// released); with `silent` true a peer accepts connections and never answers
// until Close, which resets them.
class LocalPort {
 public:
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
      fd_ = -1;
      return;
    }
    listen(fd_, 256);
    acceptor_ = std::thread([this] {
      for (int conn; (conn = accept(fd_, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mu_);
        accepted_.push_back(conn);
      }
    });
  }
  ~LocalPort() { Close(); }

  size_t Accepted() {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }
  void Close() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);  // ends the acceptor's accept()
    acceptor_.join();
    close(fd_);
    fd_ = -1;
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
    redis::InitRedisBySize(c.text, 80, 10, 240);
    for (const auto& [name, address] : c.pools) {
      auto pool = redis::FindPool(name);
      ASSERT_NE(pool, nullptr) << c.text << ": pool [" << name << "]";
      EXPECT_EQ(pool->Address(), address) << c.text << ": pool [" << name << "]";
      EXPECT_EQ(pool->Open(), 0u) << "no connection is opened at start";
    }
    for (const auto& name : c.absent) {
      EXPECT_EQ(redis::FindPool(name), nullptr) << c.text << ": pool [" << name << "]";
    }
  }
  // Rebuilding replaces the whole registry.
  redis::InitRedisBySize("a=x:1", 80, 10, 240);
  redis::InitRedisBySize("b=x:1", 80, 10, 240);
  EXPECT_EQ(redis::FindPool("a"), nullptr);
  EXPECT_NE(redis::FindPool("b"), nullptr);
}

TEST(RedisCommands, UnreachableServerLogsConnectAndTagLines) {
  LocalPort nothing(false);
  const std::string addr = nothing.Address();
  redis::InitRedisBySize("other=" + addr + ",bare,bad=127.0.0.1:port", 80, 10, 240);
  const std::string refused = "dial tcp " + addr + ": Connection refused";
  const zxbase::Value keys[] = {std::string("k1"), int64_t{2}};

  struct Case {
    std::string name;
    std::function<bool()> failsWithValue;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"LLEN",
       [] { return redis::LLEN("other", "k") == 0; },
       {"redis addr [" + addr + "] init error:[" + refused + "]",
        "redisutil-LLENError " + refused}},
      {"Del",
       [&] { return !redis::Del("other", keys); },
       {"redis addr [" + addr + "] init error:[" + refused + "]", "redisutil-DELError " + refused}},
      {"LPOP",
       [] { return std::holds_alternative<std::monostate>(redis::LPOP("other", "k")); },
       {"redis addr [" + addr + "] init error:[" + refused + "]",
        "redisutil-LPopError " + refused}},
      {"RPUSH",
       [] { return !redis::RPUSH("other", "k", int64_t{1}); },
       {"redis addr [" + addr + "] init error:[" + refused + "]",
        "redisutil-RPUSHError " + refused}},
      {"no address",
       [] { return redis::LLEN("bare", "k") == 0; },
       {"redis addr [] init error:[missing address]", "redisutil-LLENError missing address"}},
      {"bad port",
       [] { return redis::LLEN("bad", "k") == 0; },
       {"redis addr [127.0.0.1:port] init error:[dial tcp 127.0.0.1:port: invalid port]",
        "redisutil-LLENError dial tcp 127.0.0.1:port: invalid port"}},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // the pool keeps trying on each borrow
      bool failed = false;
      auto lines = CaptureLines([&] { failed = c.failsWithValue(); });
      EXPECT_TRUE(failed) << c.name;
      EXPECT_EQ(lines, c.lines) << c.name;
    }
  }
  EXPECT_EQ(redis::FindPool("other")->Open(), 0u);
}

TEST(RedisCommands, UnknownPoolIsCaughtByTheGuard) {
  redis::InitRedisBySize("cache=127.0.0.1:1", 80, 10, 240);
  const zxbase::Value keys[] = {std::string("k")};
  struct Case {
    std::string name;
    std::function<bool()> failsWithValue;
  };
  const std::vector<Case> cases = {
      {"LLEN", [] { return redis::LLEN("other", "k") == 0; }},
      {"Del", [&] { return !redis::Del("other", keys); }},
      {"LPOP", [] { return std::holds_alternative<std::monostate>(redis::LPOP("other", "k")); }},
      {"RPUSH", [] { return !redis::RPUSH("other", "k", int64_t{1}); }},
  };
  for (const Case& c : cases) {
    bool failed = false;
    auto lines = CaptureLines([&] { failed = c.failsWithValue(); });
    EXPECT_TRUE(failed) << c.name;
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[0], "redis pool \"other\" is not configured") << c.name;
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with(",0")) << lines[i];
      EXPECT_EQ(lines[i].find("redis addr"), std::string::npos) << "no connection is tried";
    }
  }
}

TEST(RedisCommands, CommandBeyondMostOpenFailsAtOnce) {
  LocalPort silent(true);
  redis::InitRedisBySize("other=" + silent.Address(), 80, 10, 240);
  auto pool = redis::FindPool("other");

  size_t openWhileWaiting = 0, openAfter = 1, idleAfter = 1;
  int64_t length = -1;
  bool pushed = true;
  std::chrono::steady_clock::duration took{};
  auto lines = CaptureLines([&] {
    std::vector<std::thread> inFlight;
    for (int i = 0; i < 80; ++i) inFlight.emplace_back([] { redis::LLEN("other", "k"); });
    for (int i = 0; i < 1000 && silent.Accepted() < 80; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    openWhileWaiting = pool->Open();

    const auto start = std::chrono::steady_clock::now();
    length = redis::LLEN("other", "k");
    pushed = redis::RPUSH("other", "k", int64_t{1});
    took = std::chrono::steady_clock::now() - start;

    // The peer resets the waiting connections: each command fails with a
    // transport error and its connection is not kept.
    silent.Close();
    for (auto& t : inFlight) t.join();
    openAfter = pool->Open();
    idleAfter = pool->Idle();
  });
  EXPECT_EQ(openWhileWaiting, 80u);
  EXPECT_EQ(length, 0);
  EXPECT_FALSE(pushed);
  EXPECT_LT(took, std::chrono::seconds(5)) << "no waiting for a connection";
  ASSERT_EQ(lines.size(), 82u);
  EXPECT_EQ(lines[0], "redisutil-LLENError redis: connection pool exhausted");
  EXPECT_EQ(lines[1], "redisutil-RPUSHError redis: connection pool exhausted");
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("redisutil-LLENError ")) << lines[i];
  }
  EXPECT_EQ(openAfter, 0u);
  EXPECT_EQ(idleAfter, 0u);
}

}  // namespace
