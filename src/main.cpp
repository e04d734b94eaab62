// Process entry of the gateway: start-up in order, then serving until the
// first SIGTERM or SIGINT has drained it; SIGHUP reloads the route table.
// Without arguments it serves; --check, --version and --help answer and end.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/db/db.h"
#include "common/gatecode/gatecode.h"
#include "core/check/check.h"
#include "core/drain/drain.h"
#include "core/router/router.h"
#include "core/status/status.h"
#include "core/proxy/server.h"
#include "core/util/reqlimit.h"
#include "platform/config/config.h"
#include "platform/http/server.h"
#include "platform/metrics/metrics.h"
#include "platform/reactor/reactor.h"
#include "platform/trace/trace.h"
#include "zxbase/mysql/mysql.h"
#include "zxbase/redis/redis.h"
#include "zxlog/graylog/graylog.h"
#include "zxlog/plainlog.h"
#include "zxlog/zxlog.h"

namespace {

constexpr std::string_view kUsage =
    "usage: gateway [--check | --version | --help]\n"
    "\n"
    "Without an argument the gateway starts in the working directory, reading\n"
    "./etc/config.yaml and zxlog/config.yaml, and serves until SIGTERM or SIGINT.\n"
    "SIGHUP reloads the route table (front_proxy).\n"
    "\n"
    "  --check    read both configuration files, reach MySQL and Redis, load the route\n"
    "             table without touching any slot list; print one line per problem;\n"
    "             exit status 0 when there is none, else 1\n"
    "  --version  print the version\n"
    "  --help     print this text\n";

// Answers a command-line argument; the process's exit status.
int answer(std::string_view arg) {
  if (arg == "--version") {
    std::printf("gateway %s\n", GATEWAY_VERSION);
    return EXIT_SUCCESS;
  }
  if (arg == "--help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return EXIT_SUCCESS;
  }
  if (arg == "--check") {
    if (!platform::ReactorUsable("gateway")) return EXIT_FAILURE;
    const std::vector<std::string> problems = check::CheckConfiguration();
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    std::fprintf(stderr, problems.empty() ? "configuration OK\n" : "%zu problem(s) found\n", problems.size());
    return problems.empty() ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  std::fprintf(stderr, "gateway: unknown argument \"%.*s\"\n%.*s", static_cast<int>(arg.size()), arg.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    int status = 2;
    if (argc == 2) {
      status = answer(argv[1]);
    } else {
      std::fprintf(stderr, "gateway: one argument at most\n%.*s", static_cast<int>(kUsage.size()), kUsage.data());
    }
    // A store call that missed its deadline may still be running.
    zxlog::Exit(status);
  }
  if (!platform::ReactorUsable("gateway")) return EXIT_FAILURE;
  // SIGTERM and SIGINT drain the server; blocked here, before any thread starts.
  drain::Begin();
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
  // Connections of a pool with Sentinels leave a master as soon as it is switched.
  const zxbase::redis::SentinelWatch sentinelWatch;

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
  util::SetLeaseTime(settings.SlotLeaseTime);
  const std::shared_ptr<router::Routes> routes = proxy::InitGateWayServer(root, server);

  // 5. Listen and serve until a signal has drained the server.
  platform::metrics::SetBuildInfo(GATEWAY_VERSION);
  // Stores probed every second; a restarted Redis gets its slot lists back.
  status::Readiness ready(db::GateWatMySql(), status::RedisRunId(),
                          [routes](const std::string&) { return routes->Tend(); });
  // Slots whose holder stopped renewing their leases come back.
  const util::Reaper reaper([routes] { (void)routes->Tend(); });
  std::optional<status::Listener> admin;
  if (!settings.AdminAddress.empty()) {
    admin.emplace(settings.AdminAddress, server, ready);
    try {
      const http::Bound bound = admin->Listen();
      http::WriteStdout("status listener on " + bound.address + ": /healthz /readyz /metrics");
    } catch (const http::ListenError& e) {
      http::WriteStdout(std::string("status listener: ") + e.what());
      zxlog::Exit(EXIT_FAILURE);
    }
  }
  // The status listener is bound first: once callers can connect, it answers too.
  try {
    server.Listen();
  } catch (const http::ListenError& e) {
    http::WriteStdout(std::string("http server: ") + e.what());
    zxlog::Exit(EXIT_FAILURE);
  }
  server.Start();
  if (admin) admin->Start();
  drain::Serve(server, {.readinessOff = [&ready] { ready.SetDraining(); },
                        .flushLogs = [] { if (zxlog::ZxLog* log = zxlog::zxLog()) log->Graylog().Flush(); },
                        .reload = [routes] { routes->Reload(db::GateWatMySql()); },
                        .storeDeadline = db::GateWatMySql().QueryTimeout});
  std::string failure = server.Wait();
  if (std::optional<drain::Outcome> outcome = drain::Result()) {
    if (admin) admin->Stop();
    zxlog::Exit(outcome->cut == 0 ? EXIT_SUCCESS : EXIT_FAILURE);
  }
  http::WriteStdout("http server: " + failure);
  zxlog::Exit(EXIT_FAILURE);
}
