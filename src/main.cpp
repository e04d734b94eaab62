// Process entry of the gateway: start-up in order, then serving until the
// process is ended from outside. No command-line arguments.
#include <csignal>
#include <cstdlib>

#include "common/db/db.h"
#include "common/gatecode/gatecode.h"
#include "core/proxy/server.h"
#include "platform/config/config.h"
#include "platform/http/server.h"
#include "platform/trace/trace.h"
#include "zxlog/zxlog.h"

int main() {
  // A peer that closed its socket must fail the write, not end the process
  // (the Redis and MySQL clients write with plain write()).
  std::signal(SIGPIPE, SIG_IGN);
  namespace http = platform::http;

  // 1. The process logger, then the code table.
  zxlog::Init();
  gatecode::InitErrMap();

  // 2. The configuration file, then the stores.
  auto& config = platform::config::Process();
  config.SetFileName(std::string(platform::config::kDefaultFileName));
  db::InitDatabases();

  // 3. The root context of start-up.
  platform::trace::Span root("main", nullptr);

  // 4. The server, configured from its section of the configuration file.
  platform::config::Lookup document = config.Root();
  if (!document.error.empty()) {
    zxlog::Ctx(root.TraceIdHex()).FatalLine(document.error);
  }
  http::ServerSettings settings;
  try {
    settings = http::ParseServerSettings(document.node.value_or(YAML::Node()));
  } catch (const http::SettingsError& e) {
    zxlog::Ctx(root.TraceIdHex()).FatalLine(e.what());
  }
  http::Server server(settings);
  proxy::InitGateWayServer(root, server);

  // 5. Listen and serve; this does not return.
  try {
    server.Listen();
  } catch (const http::ListenError& e) {
    http::WriteStdout(std::string("http server: ") + e.what());
    return EXIT_FAILURE;
  }
  server.Start();
  std::string failure = server.Wait();  // returns only when serving fails
  http::WriteStdout("http server: " + failure);
  return EXIT_FAILURE;
}
