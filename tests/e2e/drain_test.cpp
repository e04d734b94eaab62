// SIGTERM and SIGINT on a serving gateway: requests in their wait finish when
// the shutdown timeout allows and get 1003 when it does not, a second signal
// cuts at once, connections close, every slot goes back, and the exit status
// says whether anything was cut.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

const std::string kOkBody = R"({"error_code":0,"data":"ok"})";

Gateway::Options options(std::string forwardDelay, std::string serverExtra) {
  Gateway::Options o;
  o.forwardDelay = std::move(forwardDelay);
  o.serverLines = std::move(serverExtra);
  return o;
}

// A backend that reads one request and never answers; it notes when the
// gateway closes that connection.
class SilentBackend {
 public:
  SilentBackend() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent backend: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentBackend() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  [[nodiscard]] std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] bool Received() const { return received_; }
  [[nodiscard]] bool Closed() const { return closed_; }

 private:
  void serve() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buf[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      head.append(buf, static_cast<std::size_t>(n));
      if (head.find("\r\n\r\n") != std::string::npos) received_ = true;
    }
    ::close(fd);
  }
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> received_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase(sql_);
    appid_ = AddAccount(sql_, "drain", "k", 100);
    signed_ = Signed(appid_, "k");
    id_ = UniqueId();
    path_ = "/drain/" + std::to_string(id_);
    key_ = "reqLimit_velmora_" + std::to_string(id_);
    target_ = path_ + "?appid=" + appid_;
  }

  // Starts `n` requests on their own connections and waits until all hold a slot.
  std::vector<std::future<Reply>> admitted(const Gateway& gw, int n) {
    std::vector<std::future<Reply>> replies;
    const int port = gw.Port();
    for (int i = 0; i < n; ++i) {
      replies.push_back(std::async(std::launch::async, [=, this] { return Call(port, "GET", target_, signed_); }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (RedisCommand({"LLEN", key_}) != std::to_string(kPool - n) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(RedisCommand({"LLEN", key_}), std::to_string(kPool - n));
    return replies;
  }

  static constexpr int kPool = 5;
  Sql sql_;
  std::string db_;
  std::int64_t id_ = 0;
  std::string path_;
  std::string key_;
  std::string appid_;  // 100 on its balance
  std::string target_;  // path_ with the appid
  Headers signed_;
  Backend backend_{[](const Seen&) { return Answer{200, {{"Content-Type", "application/json"}}, kOkBody}; }};
};

TEST_F(DrainTest, WaitingRequestsFinishWithinTheTimeout) {
  AddRoute(sql_, db_, {id_, path_, backend_.Url(), 0, kPool});
  Gateway gw(db_, options("1500ms", "  shutdownTimeout: 20s\n"));
  auto replies = admitted(gw, 3);
  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.WaitForOutput("drain began on signal 15"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THROW(Call(gw.Port(), "GET", target_, signed_), std::runtime_error);  // the listener is closed
  for (auto& r : replies) {
    Reply reply = r.get();
    EXPECT_EQ(reply.body, kOkBody);
    EXPECT_EQ(reply.Header("Connection"), "close");
  }
  EXPECT_EQ(gw.WaitForEnd(10), "exit 0") << gw.Output();
  EXPECT_NE(gw.Output().find("drain done: 3 drained, 0 cut, 3 slots returned"), std::string::npos) << gw.Output();
  EXPECT_EQ(RedisCommand({"LLEN", key_}), std::to_string(kPool));
}

TEST_F(DrainTest, TheTimeoutCutsWaitingRequestsWithoutCharge) {
  AddRoute(sql_, db_, {id_, path_, backend_.Url(), 10, kPool});
  Gateway gw(db_, options("30s", "  shutdownTimeout: 500ms\n"));
  auto replies = admitted(gw, 2);
  const auto signalled = std::chrono::steady_clock::now();
  gw.Signal(SIGINT);
  for (auto& r : replies) EXPECT_NE(r.get().body.find(R"("error_code":1003)"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
  EXPECT_EQ(gw.WaitForEnd(10), "exit 1") << gw.Output();
  EXPECT_NE(gw.Output().find("drain done: 0 drained, 2 cut, 2 slots returned"), std::string::npos) << gw.Output();
  EXPECT_EQ(RedisCommand({"LLEN", key_}), std::to_string(kPool));
  EXPECT_EQ(Balance(sql_, appid_), 100);
  const auto rows = LogRows(sql_, appid_);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.at("error_code").value_or(""), "1003");
  EXPECT_EQ(backend_.Count(), 0u);
}

// A request still forwarding at the timeout is cancelled as if its caller had
// left: the backend's connection is closed, nothing is charged, the slot
// goes back and the exit status says a request was cut.
TEST_F(DrainTest, TheTimeoutCancelsARequestStillForwarding) {
  SilentBackend silent;
  AddRoute(sql_, db_, {id_, path_, silent.Url(), 10, kPool});
  Gateway gw(db_, options("0s", "  shutdownTimeout: 1s\n"));
  auto replies = admitted(gw, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!silent.Received() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(silent.Received());
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitForEnd(10), "exit 1") << gw.Output();
  EXPECT_NE(gw.Output().find("drain done: 0 drained, 1 cut, 1 slots returned"), std::string::npos) << gw.Output();
  EXPECT_TRUE(silent.Closed());
  EXPECT_EQ(RedisCommand({"LLEN", key_}), std::to_string(kPool));
  EXPECT_EQ(Balance(sql_, appid_), 100);
  Reply reply;
  try {
    reply = replies[0].get();
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(reply.body.find(R"("error_code":0)"), std::string::npos) << "never a forwarded reply: " << reply.body;
}

TEST_F(DrainTest, ASecondSignalCutsAtOnce) {
  AddRoute(sql_, db_, {id_, path_, backend_.Url(), 0, kPool});
  Gateway gw(db_, options("30s", "  shutdownTimeout: 60s\n"));
  auto replies = admitted(gw, 1);
  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.WaitForOutput("drain began"));
  const auto second = std::chrono::steady_clock::now();
  gw.Signal(SIGTERM);
  EXPECT_NE(replies[0].get().body.find(R"("error_code":1003)"), std::string::npos);
  EXPECT_EQ(gw.WaitForEnd(10), "exit 1") << gw.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(5));
  EXPECT_EQ(RedisCommand({"LLEN", key_}), std::to_string(kPool));
}

TEST_F(DrainTest, IdleConnectionsCloseAfterTheDelay) {
  AddRoute(sql_, db_, {id_, path_, backend_.Url(), 0, kPool});
  Gateway gw(db_, options("0s", "  shutdownDelay: 1s\n"));
  Client idle(gw.Port());
  EXPECT_EQ(idle.Send("GET", target_, signed_).body, kOkBody);
  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.WaitForOutput("drain began"));
  // During the delay callers are served as before.
  Reply during = Call(gw.Port(), "GET", target_, signed_);
  EXPECT_EQ(during.body, kOkBody);
  EXPECT_EQ(idle.Send("GET", target_, signed_).Header("Connection"), "");
  // After it the gateway closes the idle keep-alive connection and exits.
  EXPECT_EQ(gw.WaitForEnd(10), "exit 0") << gw.Output();
  EXPECT_ANY_THROW(idle.Send("GET", target_, signed_));
}

// The request of `target` with `headers`, as a caller writes it, asking for
// the connection to close after the reply.
std::string requestBytes(const std::string& target, const Headers& headers) {
  std::string out = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

// A charged reply far larger than the socket buffers, which the caller reads
// slowly while the drain runs: the drain waits for its last byte, so it
// arrives whole and nothing counts as cut.
TEST_F(DrainTest, ALargeChargedReplyReadSlowlyArrivesWhole) {
  std::string large = R"({"error_code":0,"data":")";
  large += std::string(8 * 1024 * 1024 - large.size() - 2, 'x');
  large += R"("})";
  Backend big([&large](const Seen&) { return Answer{200, {{"Content-Type", "application/json"}}, large}; });
  AddRoute(sql_, db_, {id_, path_, big.Url(), 10, kPool});
  Gateway gw(db_, options("0s", ""));

  RawConnection caller(gw.Port(), 16 * 1024);
  ASSERT_TRUE(caller.Send(requestBytes(target_, signed_)));
  bool closed = false;
  std::string reply = caller.Receive(30, &closed, 1);
  ASSERT_EQ(reply.size(), 1u) << "no reply began";
  // The reply has begun: the charge is made, most of it is still to be written.
  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.WaitForOutput("drain began"));
  while (!closed) {
    reply += caller.Receive(10, &closed, 64 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::size_t head = reply.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(large.size()) + "\r\n"), std::string::npos)
      << reply.substr(0, head);
  EXPECT_EQ(reply.size() - head - 4, large.size());
  EXPECT_TRUE(reply.compare(head + 4, std::string::npos, large) == 0);
  EXPECT_EQ(gw.WaitForEnd(10), "exit 0") << gw.Output();
  EXPECT_NE(gw.Output().find("drain done: 1 drained, 0 cut"), std::string::npos) << gw.Output();
  EXPECT_EQ(Balance(sql_, appid_), 90);
}

// A caller that stops reading cannot hold the drain: ShutdownDelay +
// ShutdownTimeout + the MySQL query deadline after the signal the process
// ends with status 1.
TEST_F(DrainTest, AReplyNobodyReadsEndsAtTheBound) {
  const std::string large(8 * 1024 * 1024, 'x');
  Backend big([&large](const Seen&) { return Answer{200, {{"Content-Type", "text/plain"}}, large}; });
  AddRoute(sql_, db_, {id_, path_, big.Url(), 0, kPool});
  Gateway::Options o = options("0s", "  shutdownTimeout: 1s\n");
  o.mysqlQueryTimeout = "1s";
  Gateway gw(db_, o);

  RawConnection caller(gw.Port(), 16 * 1024);
  ASSERT_TRUE(caller.Send(requestBytes(target_, signed_)));
  bool closed = false;
  ASSERT_EQ(caller.Receive(30, &closed, 1).size(), 1u) << "no reply began";
  const auto signalled = std::chrono::steady_clock::now();
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitForEnd(20), "exit 1") << gw.Output();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
  EXPECT_NE(gw.Output().find("drain not done within 2.000s: ending with status 1"), std::string::npos)
      << gw.Output();
  EXPECT_EQ(RedisCommand({"LLEN", key_}), std::to_string(kPool));
}

// A request whose caller left during its wait does not hold the drain: its
// wait ends when the drain begins, it is never forwarded, and its slot goes
// back.
TEST_F(DrainTest, AWaitWhoseCallerLeftEndsWhenTheDrainBegins) {
  AddRoute(sql_, db_, {id_, path_, backend_.Url(), 0, kPool});
  Gateway gw(db_, options("60s", "  shutdownTimeout: 50s\n"));
  {
    RawConnection caller(gw.Port());
    ASSERT_TRUE(caller.Send(requestBytes(target_, signed_)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (RedisCommand({"LLEN", key_}) != std::to_string(kPool - 1) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(RedisCommand({"LLEN", key_}), std::to_string(kPool - 1));
  }  // the caller leaves
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(RedisCommand({"LLEN", key_}), std::to_string(kPool - 1)) << "the wait goes on while no drain runs";
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitForEnd(20), "exit 0") << gw.Output();
  EXPECT_NE(gw.Output().find("drain done: 1 drained, 0 cut, 1 slots returned"), std::string::npos) << gw.Output();
  EXPECT_EQ(RedisCommand({"LLEN", key_}), std::to_string(kPool));
  EXPECT_EQ(backend_.Count(), 0u);
}

// A connection accepted before the listeners closed that has sent nothing is
// closed then, while the drain still waits for a request in progress.
TEST_F(DrainTest, AConnectionWithoutARequestClosesWhenTheListenersClose) {
  AddRoute(sql_, db_, {id_, path_, backend_.Url(), 0, kPool});
  Gateway gw(db_, options("4s", ""));
  auto replies = admitted(gw, 1);
  RawConnection quiet(gw.Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // accepted
  gw.Signal(SIGTERM);
  bool closed = false;
  EXPECT_EQ(quiet.Receive(10, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(gw.State(), "running") << "the drain still waits for the request in progress";
  EXPECT_EQ(replies[0].get().body, kOkBody);
  EXPECT_EQ(gw.WaitForEnd(10), "exit 0") << gw.Output();
}

// Whether process `pid` blocks SIGTERM in its main thread (SigBlk of
// /proc/<pid>/status).
bool blocksSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// A signal while the gateway is still starting: here it waits for MySQL's
// greeting from a listener that never answers. The process ends at once with
// status 0 and its line.
TEST(DrainAtStartUp, ASignalDuringStartUpEndsBeforeServing) {
  const int mute = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(mute, 8), 0);
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = FreePort();
  const std::string dir = WorkingDirectory();
  std::ofstream(dir + "/etc/config.yaml")
      << "server:\n  address: \"127.0.0.1:" << port << "\"\n"
      << "databases:\n  redis: \"other=" << RequireEnv("GATEWAY_REDIS_ADDR") << "\"\n"
      << "  mysql:\n    address: \"127.0.0.1:" << ntohs(addr.sin_port) << "\"\n"
      << "    userName: \"u\"\n    passWord: \"p\"\n    dbName: thirdparty\n    connectTimeout: 20s\n";
  std::ofstream(dir + "/zxlog/config.yaml") << "level: info\nstdout: true\n";

  const std::string binary = RequireEnv("GATEWAY_BINARY");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int out = ::open("output.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Well inside the 20 s the MySQL connection may take; not serving yet. The
  // signal is sent once the process blocks it (its drain thread takes it
  // from there), however slowly a loaded machine starts the binary.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto blocking = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!blocksSigterm(pid) && std::chrono::steady_clock::now() < blocking) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in gateway{};
    gateway.sin_family = AF_INET;
    gateway.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    gateway.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&gateway), sizeof gateway), 0) << "already serving";
    ::close(probe);
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "still running 10 s after the signal";
  }
  std::stringstream output;
  output << std::ifstream(dir + "/output.log").rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output.str();
  EXPECT_NE(output.str().find("signal 15 during start-up: ending before serving"), std::string::npos) << output.str();
  ::close(mute);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace e2e
