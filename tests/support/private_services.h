#pragma once
// A MariaDB and a Redis server of one test alone, made by scripts/services in
// a folder of its own, for tests that stop, pause or restart MariaDB without
// disturbing the tests that share the environment's servers. Stopped and
// removed with the object.
//
//   PrivateServices services("restart");
//   ASSERT_EQ(services.Start(), "");
//   services.PauseMysql();   // SIGSTOP; ResumeMysql() sends SIGCONT
//   services.StopMysql();    // and StartMysqlAgain() on the same data and port

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

class PrivateServices {
 public:
  explicit PrivateServices(const std::string& tag)
      : dir_("/tmp/zx-" + tag + "-" + std::to_string(getpid())) {}
  ~PrivateServices() {
    ResumeMysql();  // a paused server would not stop
    if (!script_.empty()) shell("bash " + script_ + " stop " + dir_ + " >/dev/null 2>&1");
    shell("rm -rf " + dir_ + " " + dir_ + ".log");
  }
  PrivateServices(const PrivateServices&) = delete;
  PrivateServices& operator=(const PrivateServices&) = delete;

  // Starts the servers; "" when that worked, else why not.
  std::string Start() {
    const char* root = std::getenv("GATEWAY_SOURCE_DIR");
    if (root == nullptr) return "GATEWAY_SOURCE_DIR (the source tree, set by ctest) is not set";
    script_ = std::string(root) + "/scripts/services";
    if (shell("bash " + script_ + " start " + dir_ + " >/dev/null 2>" + dir_ + ".log") != 0) {
      return "scripts/services could not start private servers; see " + dir_ + ".log";
    }
    std::ifstream in(dir_ + "/env");
    for (std::string line; std::getline(in, line);) {
      take(line, "export GATEWAY_MYSQL_ADDR=", mysql_);
      take(line, "export GATEWAY_REDIS_ADDR=", redis_);
    }
    return mysql_.empty() || redis_.empty() ? "no addresses in " + dir_ + "/env" : "";
  }

  const std::string& MysqlAddress() const { return mysql_; }
  const std::string& RedisAddress() const { return redis_; }

  // Makes these servers the stores that the end-to-end harness and the
  // store tests reach (GATEWAY_MYSQL_ADDR, GATEWAY_REDIS_ADDR).
  void Export() const {
    ::setenv("GATEWAY_MYSQL_ADDR", mysql_.c_str(), 1);
    ::setenv("GATEWAY_REDIS_ADDR", redis_.c_str(), 1);
  }

  bool PauseMysql() { return signalMysql(SIGSTOP); }
  bool ResumeMysql() { return signalMysql(SIGCONT); }

  bool StopMysql() {
    pid_t pid = mysqlPid();
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return false;
    for (int i = 0; i < 600 && kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return kill(pid, 0) != 0;
  }

  // Starts mariadbd again on its data and its old port; true once it answers.
  bool StartMysqlAgain() {
    const std::string port = mysql_.substr(mysql_.rfind(':') + 1);
    std::string cmd = "mariadbd --no-defaults";
    if (getuid() == 0) cmd += " --user=root";
    cmd += " --datadir=" + dir_ + "/mysql --bind-address=127.0.0.1 --port=" + port +
           " --socket=" + dir_ + "/mysql.sock --pid-file=" + dir_ +
           "/mysql.pid --log-error=" + dir_ +
           "/mysql.err --skip-name-resolve --max-allowed-packet=256M"
           " --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci"
           " >/dev/null 2>&1 &";
    if (shell(cmd) != 0) return false;
    for (int i = 0; i < 600; ++i) {
      if (shell("mariadb --no-defaults --socket=" + dir_ +
                "/mysql.sock -uroot -e 'select 1' >/dev/null 2>&1") == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static int shell(const std::string& cmd) { return std::system(cmd.c_str()); }
  static void take(const std::string& line, const std::string& key, std::string& out) {
    if (line.rfind(key, 0) == 0) out = line.substr(key.size());
  }
  pid_t mysqlPid() const {
    std::ifstream in(dir_ + "/mysql.pid");
    std::string s;
    std::getline(in, s);
    return static_cast<pid_t>(std::atoi(s.c_str()));
  }
  bool signalMysql(int sig) {
    pid_t pid = mysqlPid();
    if (pid <= 0 || kill(pid, sig) != 0) return false;
    // A thread stops when it next runs, or leaves a wait it cannot be woken
    // from: the pause counts once every thread is seen stopped.
    for (int i = 0; sig == SIGSTOP && i < 400 && !allStopped(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  static bool allStopped(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "stat");
      std::string stat;
      std::getline(in, stat);
      const std::size_t end = stat.rfind(')');
      if (end == std::string::npos || end + 2 >= stat.size()) continue;  // gone meanwhile
      const char state = stat[end + 2];
      if (state != 'T' && state != 't') return false;
    }
    return !ec;
  }

  std::string dir_;
  std::string script_;
  std::string mysql_;
  std::string redis_;
};

}  // namespace testsupport
