// Charged calls per second: signed POSTs on a priced route through the built
// gateway (ForwardDelay 0s), each one checked, forwarded to a local backend,
// charged and logged in one transaction; beside it the same calls on a free
// route. Needs the stores of scripts/services and the gateway binary.
//
//   eval "$(bash scripts/services start)"
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target gateway billing_bench
//   GATEWAY_BINARY=build-release/gateway build-release/bench/billing/billing_bench [seconds] [connections] [priced]
//
// With "priced" as third argument only the priced route is measured.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kBody = R"({"error_code":0,"data":{"value":42}})";

struct Run {
  long ok = 0;
  long failed = 0;
  double seconds = 1;
};

Run hammer(int port, const std::string& target, const e2e::Headers& sign, double seconds, int connections) {
  std::atomic<long> ok{0}, failed{0};
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      e2e::Client client(port);
      while (Clock::now() < until) {
        e2e::Reply r = client.Send("POST", target, sign, "q=1");
        if (r.status == 200 && r.body == kBody) {
          ++ok;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return {ok, failed, std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  try {
    e2e::Sql sql;
    const std::string db = e2e::TestDatabase(sql);
    e2e::Backend backend([](const e2e::Seen&) {
      return e2e::Answer{200, {{"Content-Type", "application/json"}}, kBody};
    });
    const std::string base = "/bench/billing" + std::to_string(e2e::UniqueId());
    e2e::AddRoute(sql, db, {e2e::UniqueId(), base + "/priced", backend.Url(), 1, 1000});
    e2e::AddRoute(sql, db, {e2e::UniqueId(), base + "/free", backend.Url(), 0, 1000});
    e2e::Gateway gw(db);
    const std::int64_t start = 1'000'000'000;
    const std::string appid = e2e::AddAccount(sql, "bench", "k", start);
    const auto sign = e2e::Signed(appid, "k");

    const bool onlyPriced = argc > 3 && std::string(argv[3]) == "priced";
    Run free;
    if (!onlyPriced) {
      hammer(gw.Port(), base + "/free?appid=" + appid, sign, 1, connections);  // warm-up
      free = hammer(gw.Port(), base + "/free?appid=" + appid, sign, seconds, connections);
    }
    const Run priced = hammer(gw.Port(), base + "/priced?appid=" + appid, sign, seconds, connections);

    const std::int64_t charged = start - e2e::Balance(sql, appid);
    const std::string rows = sql.Scalar("SELECT COUNT(*) FROM thirdparty.log WHERE error_code=0 AND appid=" +
                                        sql.Quote(appid));
    std::printf("connections %d, %.1f s per route, ForwardDelay 0s\n", connections, seconds);
    std::printf("free route:   %8.0f calls/s   (%ld ok, %ld failed)\n", free.ok / free.seconds, free.ok,
                free.failed);
    std::printf("priced route: %8.0f charged calls/s   (%ld ok, %ld failed; balance down by %lld, %s billing rows)\n",
                priced.ok / priced.seconds, priced.ok, priced.failed, static_cast<long long>(charged),
                rows.c_str());
    return charged == priced.ok && rows == std::to_string(priced.ok) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "billing_bench: %s\n", e.what());
    return 2;
  }
}
