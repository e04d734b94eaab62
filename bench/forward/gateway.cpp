// The forwarding pipeline for the benchmark: the platform HTTP server with
// the route lookup on an in-memory route table (one free route matching every
// path, its slot list in Redis) and the proxy handler.
//
//   bench_forward_gateway PORT BACKEND_URL FORWARD_DELAY_MS POOL_SIZE [THREADS]
//
// Needs GATEWAY_REDIS_ADDR (scripts/services). Prints "ready" once listening.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "common/gatecode/gatecode.h"
#include "core/proxy/proxy_handler.h"
#include "core/router/router.h"
#include "core/util/reqlimit.h"
#include "platform/http/server.h"
#include "zxbase/redis/redis.h"

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6 || std::getenv("GATEWAY_REDIS_ADDR") == nullptr) {
    std::cerr << "usage: GATEWAY_REDIS_ADDR=host:port bench_forward_gateway PORT BACKEND_URL DELAY_MS POOL_SIZE "
                 "[THREADS]\n";
    return 2;
  }
  gatecode::InitErrMap();
  zxbase::redis::InitRedisBySize(std::string("other=") + std::getenv("GATEWAY_REDIS_ADDR"), std::chrono::seconds(240),
                                 std::chrono::seconds(2));

  auto route = std::make_shared<router::Router>();
  route->Status = 1;
  route->ReqUrl = "^/";  // a pattern route: every path
  route->Server = argv[2];
  route->ReqLimit = std::make_shared<util::ReqLimit>(util::ReqLimit::ForRoute(900000 + getpid(), std::atoll(argv[4])));
  util::ReqLimit::InitAll({route->ReqLimit});
  auto table = std::make_shared<router::Manager>(std::vector<std::shared_ptr<const router::Router>>{route});

  platform::http::ServerSettings settings;
  settings.Address = {std::string("127.0.0.1:") + argv[1]};
  settings.ForwardDelay = std::chrono::milliseconds(std::atoll(argv[3]));
  if (argc == 6) settings.Threads = static_cast<unsigned>(std::atoi(argv[5]));
  platform::http::Server server(settings);
  server.Use(router::RouteLookup(std::make_shared<const router::Routes>(table)));
  platform::http::Step handler = proxy::ProxyHandler(settings.ForwardDelay, {});
  server.Handle("GET", handler);
  server.Handle("POST", handler);
  platform::http::RaiseOpenFilesLimit();
  (void)server.Listen();
  server.Start();
  std::cout << "ready" << std::endl;
  server.Wait();
  // A list of no slots: its key deleted.
  util::ReqLimit::InitAll({std::make_shared<const util::ReqLimit>(util::ReqLimit{route->ReqLimit->Key, 0})});
}
