#pragma once
// A Redis server of one test alone, for faults that must not touch the shared
// one: paused (SIGSTOP) and resumed, or restarted empty on the same port.
//
//   PrivateRedis redis;                  // started, answering PING
//   redis.Pause(); ...; redis.Resume();
//   redis.Restart();                     // same address, no data
//   std::string addr = redis.Address();  // "127.0.0.1:<port>"
//   PrivateRedis replica({"--replicaof", "127.0.0.1 " + redis.Port()});
//   PrivateRedis sentinel({"--sentinel"}, {"sentinel monitor m 127.0.0.1 " + redis.Port() + " 1"});

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>

class PrivateRedis {
 public:
  // `extra`: further arguments of redis-server; `config`: lines of a
  // configuration file of its own, written first (a Sentinel needs one it may
  // rewrite).
  explicit PrivateRedis(std::vector<std::string> extra = {}, const std::vector<std::string>& config = {})
      : port_(freePort()), extra_(std::move(extra)) {
    if (!config.empty()) {
      config_ = "/tmp/zx-redis-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".conf";
      std::ofstream out(config_);
      for (const std::string& line : config) out << line << "\n";
    }
    start();
  }
  ~PrivateRedis() {
    stop();
    if (!config_.empty()) std::remove(config_.c_str());
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string Port() const { return std::to_string(port_); }
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }
  // Ends the server and starts a new one on the same port, without data.
  void Restart() {
    stop();
    start();
  }

 private:
  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  void start() {
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      std::vector<std::string> args{"redis-server"};
      if (!config_.empty()) args.push_back(config_);
      for (const char* a : {"--port", "", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", "/tmp",
                            "--loglevel", "warning"}) {
        args.emplace_back(a);
      }
      args[config_.empty() ? 2 : 3] = port;
      args.insert(args.end(), extra_.begin(), extra_.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      redisContext* c = redisConnect("127.0.0.1", port_);
      bool up = c != nullptr && c->err == 0;
      if (up) {
        auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
        up = r != nullptr;
        if (r != nullptr) freeReplyObject(r);
      }
      if (c != nullptr) redisFree(c);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("redis-server did not come up on port " + port);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port_;
  std::vector<std::string> extra_;
  std::string config_;
  pid_t pid_ = -1;
};
