// Start-ups that cannot serve: each ends the process at once with status 1
// and its message, whatever threads it had started, and leaves nothing
// listening.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

// True when something accepts connections on 127.0.0.1:port.
bool listening(int port) {
  try {
    RawConnection probe(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

struct FatalStart {
  std::string name;
  std::optional<std::string> config;  // nothing: no etc/config.yaml
  std::string message;                // what the process says before it ends
};

TEST(FatalStartUp, EndsWithStatusOneAtOnceAndListensOnNothing) {
  Sql sql;
  const std::string db = TestDatabase(sql);
  const std::int64_t route = UniqueId();
  AddRoute(sql, db, {route, "/startup/" + std::to_string(route), "http://127.0.0.1:9"});
  const std::string empty = db + "_noroutes";
  sql.Exec("CREATE DATABASE IF NOT EXISTS " + empty);
  sql.Exec("CREATE TABLE IF NOT EXISTS " + empty + ".front_proxy LIKE thirdparty.front_proxy");

  // Ports taken by another process's listener, for the two port cases.
  Backend taken([](const Seen&) { return Answer{}; });
  const int callers = FreePort();
  const int status = FreePort();
  int closed = 0;
  {
    Backend gone([](const Seen&) { return Answer{}; });
    closed = gone.Port();  // nothing listens there once it is gone
  }
  auto server = [&](int callersPort, int statusPort) {
    return "server:\n  address: \"127.0.0.1:" + std::to_string(callersPort) +
           "\"\n  adminAddress: \"127.0.0.1:" + std::to_string(statusPort) +
           "\"\n  forwardDelay: 0s\n";
  };
  std::string unreachable = StoresYaml(db);
  const std::string mysqlAddr = RequireEnv("GATEWAY_MYSQL_ADDR");
  unreachable.replace(unreachable.find(mysqlAddr), mysqlAddr.size(),
                      "127.0.0.1:" + std::to_string(closed));

  // A Galera cluster whose nodes are all down.
  std::string noNode = StoresYaml(db);
  const std::string nodes = "127.0.0.1:" + std::to_string(closed) + ",127.0.0.1:" + std::to_string(closed);
  noNode.replace(noNode.find(mysqlAddr), mysqlAddr.size(), nodes);

  const FatalStart cases[] = {
      {"no configuration file", std::nullopt, "configuration file \"./etc/config.yaml\" not found"},
      {"unparsable configuration", "server: [unclosed\n", "cannot parse configuration file"},
      {"MySQL unreachable", server(callers, status) + unreachable, "未发现可用路由"},
      {"no Galera node up", server(callers, status) + noNode, "mysql cluster " + nodes + ": no listed node is synced"},
      {"empty route table", server(callers, status) + StoresYaml(empty), "未发现可用路由"},
      {"callers' port taken", server(taken.Port(), status) + StoresYaml(db),
       "http server: listen tcp 127.0.0.1:" + std::to_string(taken.Port())},
      {"status port taken", server(callers, taken.Port()) + StoresYaml(db),
       "status listener: listen tcp 127.0.0.1:" + std::to_string(taken.Port())},
  };
  for (const FatalStart& c : cases) {
    const std::string dir = WorkingDirectory();
    if (c.config) std::ofstream(dir + "/etc/config.yaml") << *c.config;
    std::ofstream(dir + "/zxlog/config.yaml") << "level: info\nstdout: true\n";
    // Once it has said why, the process ends within 2 s; one that hangs is
    // killed after 30 s and fails here.
    Finished f = RunBinary(dir, {}, 30, c.message);
    EXPECT_EQ(f.status, 1) << c.name << "\n" << f.out << f.err;
    EXPECT_GE(f.afterWatched, 0) << c.name << ": never said \"" << c.message << "\"\n"
                                 << f.out << f.err;
    EXPECT_LT(f.afterWatched, 2) << c.name;
    EXPECT_FALSE(listening(callers)) << c.name;
    EXPECT_FALSE(listening(status)) << c.name;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  EXPECT_TRUE(listening(taken.Port()));
  sql.Exec("DROP DATABASE IF EXISTS " + empty);
}

}  // namespace
}  // namespace e2e
