// Route lookups per second on a table of 1000 exact and 200 pattern routes,
// built in memory. Reports an exact hit, a pattern hit and a miss that has to
// consult every pattern (the 1004 error included).
//
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target router_bench && build-release/bench/router/router_bench
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/gatecode/gatecode.h"
#include "core/router/router.h"

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<const router::Router> served(std::string url) {
  router::Router r;
  r.Status = 1;
  r.ReqUrl = std::move(url);
  return std::make_shared<const router::Router>(std::move(r));
}

std::vector<std::shared_ptr<const router::Router>> buildRoutes() {
  std::vector<std::shared_ptr<const router::Router>> routes;
  for (int i = 0; i < 1000; ++i)
    routes.push_back(served("/api/service" + std::to_string(i) + "/query"));
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    const std::string url = i % 2 == 0 ? "/svc" + n + "/v1\\.[0-9]+/items/.*\\.json"
                                       : "^/data/" + n + "/[a-z]+/(detail|summary)$";
    routes.push_back(served(url));
  }
  return routes;
}

// Runs lookups of `paths` (cycled) for about one second; prints the rate.
void measure(const router::Manager& table, const char* what, const std::vector<std::string>& paths,
             bool expectFound) {
  std::size_t n = 0;
  std::size_t wrong = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < std::chrono::seconds(1)) {
    for (int i = 0; i < 1000; ++i) {
      const router::OrError<router::Router> found = table.GetRouterRule(paths[n++ % paths.size()]);
      wrong += (found.value != nullptr) != expectFound;
    }
    now = Clock::now();
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  std::printf("%-34s %12.0f lookups/s %10.3f us/lookup%s\n", what, n / seconds, seconds * 1e6 / n,
              wrong ? "  (UNEXPECTED RESULTS)" : "");
}

}  // namespace

int main() {
  gatecode::InitErrMap();
  const router::Manager table(buildRoutes());
  std::vector<std::string> exact, patternHit, miss;
  for (int i = 0; i < 1000; i += 7) exact.push_back("/api/service" + std::to_string(i) + "/query");
  for (int i = 0; i < 200; i += 2) {
    patternHit.push_back("/gw/svc" + std::to_string(i) + "/v1.3/items/report/2024.json");
    miss.push_back("/gw/svc" + std::to_string(i) + "/v2/items/report/" + std::to_string(i) +
                   ".xml");
  }
  std::printf("routes: 1000 exact, 200 pattern\n");
  measure(table, "exact hit", exact, true);
  measure(table, "pattern hit", patternHit, true);
  measure(table, "miss over 200 patterns (1004)", miss, false);
}
