// A Redis server restarted under two gateway processes: its slot lists come
// back, filled once, and requests are admitted again without restarting a
// gateway.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

// The backend's reply body, compared in full at the end of the test to prove that a call was
// forwarded rather than answered by the gateway.
const std::string kOkBody = R"({"error_code":0,"data":"ok"})";

// A Redis server of this test on a fixed loopback port, without persistence.
class PrivateRedis {
 public:
  // The port is picked once and kept, so a later Start() listens on the same address that the
  // gateways were configured with.
  PrivateRedis() : port_(FreePort()) { Start(); }
  ~PrivateRedis() { Stop(); }
  // Forks and execs the server, then polls it with PING, so a normal return means it already
  // answers. Throws if there is no PONG within ten seconds.
  void Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
               "--appendonly", "no", "--loglevel", "warning", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (RedisCommand({"PING"}, Address()) == "PONG") return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    throw std::runtime_error("redis-server did not start on " + Address());
  }
  void Stop() {
    // Makes a second Stop() harmless, as when the destructor runs after the test has stopped the
    // server. It also keeps kill() from getting -1, which would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(HealTest, RestartedRedisGetsItsListsBackOnce) {
  Sql sql;
  const std::string db = TestDatabase(sql);
  PrivateRedis redis;
  Backend backend([](const Seen&) { return Answer{200, {{"Content-Type", "application/json"}}, kOkBody}; });
  const std::int64_t id = UniqueId();
  const std::string path = "/heal/" + std::to_string(id);
  const std::string key = "reqLimit_velmora_" + std::to_string(id);
  // Two gateways share one list, so the expected length stays 3 and does not become 6.
  constexpr int kPool = 3;
  AddRoute(sql, db, {id, path, backend.Url(), 0, kPool});
  std::string stores = StoresYaml(db);
  const std::string shared = RequireEnv("GATEWAY_REDIS_ADDR");
  // Points both gateways at the private server, so that stopping it disturbs no other test. If the
  // shared address is not in the YAML, find() yields npos and replace() throws.
  stores.replace(stores.find(shared), shared.size(), redis.Address());
  Gateway::Options options;
  options.stores = stores;
  Gateway first(db, options);
  Gateway second(db, options);
  ASSERT_EQ(RedisCommand({"LLEN", key}, redis.Address()), std::to_string(kPool));
  const std::string appid = AddAccount(sql, "heal", "k", 100);
  const std::string target = path + "?appid=" + appid;

  redis.Stop();
  // With Redis down the call is refused with code 1003.
  EXPECT_NE(Call(first.Port(), "GET", target, Signed(appid, "k")).body.find("1003"), std::string::npos);
  redis.Start();
  const auto back = std::chrono::steady_clock::now();
  std::string length = RedisCommand({"LLEN", key}, redis.Address());
  // Polls for up to five seconds although the limit checked below is 2.5, so a slow refill still
  // shows its final length and fails on time alone.
  while (length != std::to_string(kPool) && std::chrono::steady_clock::now() - back < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    length = RedisCommand({"LLEN", key}, redis.Address());
  }
  EXPECT_EQ(length, std::to_string(kPool));
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::milliseconds(2500));
  // The outage was seen through the first gateway; admission is checked through the second,
  // whichever of them did the refill.
  EXPECT_EQ(Call(second.Port(), "GET", target, Signed(appid, "k")).body, kOkBody);

  // Only one process refilled, and the list never grows beyond its size.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(RedisCommand({"LLEN", key}, redis.Address()), std::to_string(kPool));
  const bool firstRefilled = first.Output().find("slot lists refilled") != std::string::npos;
  const bool secondRefilled = second.Output().find("slot lists refilled") != std::string::npos;
  // Two bools differ only if exactly one is true, so this fails both when neither process logged a
  // refill and when both did.
  EXPECT_NE(firstRefilled, secondRefilled) << first.Output() << second.Output();
}

}  // namespace
}  // namespace e2e
