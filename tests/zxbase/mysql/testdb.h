#pragma once
// Helpers for the MySQL layer's tests: the server that scripts/services
// started (GATEWAY_MYSQL_* variables), a database of this test process, and
// the capture of plain log lines.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/await/run.h"
#include "zxbase/mysql/mysql.h"

namespace zxbase::mysql::testing {

// Runs one of the layer's calls to its end on a context of its own.
template <class T>
T Sync(boost::asio::awaitable<T> call) {
  return platform::RunToCompletion(std::move(call));
}

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Skips nothing: a run without the servers is a failed run, with the reason.
inline bool ServerConfigured() {
  if (Env("GATEWAY_MYSQL_ADDR").empty() || Env("GATEWAY_MYSQL_USER").empty()) {
    ADD_FAILURE()
        << "GATEWAY_MYSQL_ADDR / GATEWAY_MYSQL_USER / GATEWAY_MYSQL_PASSWORD are not set: "
           "start the servers with eval \"$(bash scripts/services start)\" or run "
           "scripts/test";
    return false;
  }
  return true;
}

// The database owned by this test process.
inline std::string TestDatabase() { return "zxmysql_test_" + std::to_string(getpid()); }

// A handle on the test server, initialised, with `database` as default.
inline std::unique_ptr<Mysql> Open(std::string database, std::int64_t maxOpen = 4,
                                   std::int64_t maxIdle = 2,
                                   std::chrono::milliseconds queryTimeout = {}) {
  auto db = std::make_unique<Mysql>();
  db->Address = Env("GATEWAY_MYSQL_ADDR");
  db->UserName = Env("GATEWAY_MYSQL_USER");
  db->PassWord = Env("GATEWAY_MYSQL_PASSWORD");
  db->DBName = std::move(database);
  db->MaxOpenConns = maxOpen;
  db->MaxIdleConns = maxIdle;
  db->QueryTimeout = queryTimeout;
  Sync(db->Init());
  return db;
}

// Runs a set-up statement that must succeed.
inline void MustExec(Mysql& db, const std::string& q, const Args& args = {}) {
  ExecOutcome out = Sync(db.ExecBySqlByTx(nullptr, q, args));
  ASSERT_TRUE(out.result.has_value()) << q << ": " << out.error;
}

// Creates the process's database before the tests and drops it after.
class DatabaseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!ServerConfigured()) return;
    auto db = Open("");
    MustExec(*db, "CREATE DATABASE IF NOT EXISTS " + TestDatabase() + " CHARACTER SET utf8mb4");
  }
  void TearDown() override {
    if (Env("GATEWAY_MYSQL_ADDR").empty()) return;
    auto db = Open("");
    MustExec(*db, "DROP DATABASE IF EXISTS " + TestDatabase());
  }
};

// Collects what the plain log line writes to standard output while alive.
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStdout(); }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  // The lines written so far; ends the capture.
  std::vector<std::string> Lines() {
    taken_ = true;
    std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  bool taken_ = false;
};

}  // namespace zxbase::mysql::testing
