// scripts/demo on a machine whose usual ports are taken: it picks free ones,
// says which, answers the call it prints, and stops everything it started.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

// Runs the demo script under bash with its output sent to a file, and learns everything from that
// file: when the demo is ready, which ports it took and which command it offers. It runs that
// command, then signals the script's whole process group and checks that the processes named in
// the pid files are gone. Those ids have to be collected while the demo is still up.
extern char** environ;

namespace e2e {
namespace {

// A missing file reads as an empty string, which lets the caller poll for output that does not
// exist yet and lets pidIn report 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds a loopback port for the test's duration (nothing when someone else
// already has it: taken either way).
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening as well as binding makes the port look taken both to a probe that connects and to
    // one that binds.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice. The array in the test still works, since its
  // elements are constructed in place.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd_ = -1;
};

// The process id written in `pidFile`, 0 when there is none.
int pidIn(const std::string& pidFile) {
  std::string pid = readFile(pidFile);
  // std::stoi stops at the trailing newline, so "1234\n" gives 1234; text that does not start with
  // a number throws.
  return pid.empty() ? 0 : std::stoi(pid);
}

// Running, not merely a zombie waiting to be reaped.
bool alive(int pid) {
  // Signal 0 delivers nothing and only tests that the process exists. Ids of 0 and below are
  // refused first, as kill would take them for process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain ')', so the last one ends it. In
  // "1234 (nginx) S 1" the state letter follows two characters later.
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

TEST(Demo, ChoosesFreePortsWhenTheUsualOnesAreTaken) {
  const HeldPort taken[] = {HeldPort(8080), HeldPort(18081), HeldPort(8081), HeldPort(18080)};
  const std::string binary = RequireEnv("GATEWAY_BINARY");
  const std::string source = RequireEnv("GATEWAY_SOURCE_DIR");
  char tmpl[] = "/tmp/gw-demo.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string run = tmpl;
  const std::string output = run + "/output.log";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited GATEWAY_PORT is dropped, so the surrounding environment does not decide the
    // port.
    if (!std::string(*e).starts_with("GATEWAY_PORT=")) env.emplace_back(*e);
  }
  env.push_back("GATEWAY_DEMO_BIN=" + std::filesystem::path(binary).parent_path().string());
  env.push_back("GATEWAY_DEMO_RUN=" + run + "/run");
  std::vector<char*> envp;
  // These pointers reach into the strings of env, which must not change from here until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string script = source + "/scripts/demo";
  std::string bash = "bash";
  char* argv[] = {bash.data(), script.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so stderr joins the log file already opened as
  // stdout.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so that one signal reaches all of it
  // Without this flag the group setting is ignored. Group 0 means the child's own pid becomes the
  // group id, which the kill of -pid below relies on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/bin/bash", &files, &attr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);

  int gatewayPort = 0, backendPort = 0;
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < deadline) {
    text = readFile(output);
    if (text.find("The gateway is ready on") != std::string::npos) break;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      // The script ended early and has been reaped, so its id may be reused; -1 skips the
      // signalling below.
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string services = run + "/run/services";
  const std::vector<std::string> pidFiles = {services + "/mysql.pid", services + "/redis.pid",
                                             run + "/run/backend/nginx.pid"};
  std::vector<int> pids;
  // Read before the stop, so the ids are known even if stopping removes the files.
  for (const auto& f : pidFiles) pids.push_back(pidIn(f));

  ASSERT_TRUE(RE2::PartialMatch(text, R"(Ports: gateway (\d+), demo backend (\d+),)", &gatewayPort,
                                &backendPort))
      << text;
  EXPECT_NE(text.find("port 8080 is in use: the gateway takes port " + std::to_string(gatewayPort)),
            std::string::npos)
      << text;
  EXPECT_NE(gatewayPort, 8080);
  EXPECT_NE(backendPort, 18081);
  EXPECT_NE(text.find(run + "/run/gateway/zxlog/config.yaml"), std::string::npos) << text;

  // The first printed call, as a reader would paste it.
  std::string call;
  // (?m) lets ^ and $ match at each line; the two spaces of indentation stay outside the captured
  // command.
  ASSERT_TRUE(RE2::PartialMatch(text, R"((?m)^  (curl -s '[^']*/demo/free\?appid=demo-app' -H .*)$)", &call))
      << text;
  FILE* pipe = ::popen(call.c_str(), "r");
  std::string reply;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) reply.append(buf, n);
  ::pclose(pipe);
  EXPECT_EQ(reply, R"({"error_code":0,"data":{"method":"GET","uri":"/demo/free?appid=demo-app"}})");

  // Ctrl-C's effect on the whole group; everything it started must go.
  if (pid > 0) {
    ::kill(-pid, SIGTERM);
    int status = 0;
    // Waits up to 300 * 100 ms = 30 s for the script to end, and reaps it.
    for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid, SIGKILL);  // whatever is left, so that a failure leaves nothing running
    ::waitpid(pid, nullptr, WNOHANG);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (std::size_t i = 0; i < pidFiles.size(); ++i) {
    // An id of 0 would pass the check below, so a service that never wrote its pid file has to
    // fail here.
    EXPECT_GT(pids[i], 0) << pidFiles[i];
    EXPECT_FALSE(alive(pids[i])) << pidFiles[i] << " still running";
  }
  // The file is read again because text was captured before the stop.
  EXPECT_NE(readFile(output).find("demo stopped"), std::string::npos) << readFile(output);
  std::filesystem::remove_all(run);
}

}  // namespace
}  // namespace e2e
