#pragma once
// The status listener (setting server.adminAddress): GET /healthz, /readyz
// and /metrics on an address of its own, never the callers' port, plain
// HTTP/1.1 served by one I/O thread of its own.
//
//   status::Readiness ready(db::GateWatMySql(), status::RedisRunId(), heal);
//   status::Listener admin(settings.AdminAddress, gatewayServer, ready);
//   admin.Listen();   // throws platform::http::ListenError
//   admin.Start();
//   ...
//   ready.SetDraining();   // /readyz answers 503 from now on
//
// /healthz: 200 {"status":"ok"} while every I/O thread of the gateway's
// server runs a short task within 2 s, else 503.
// /readyz: 200 {"status":"ready"} when MySQL and Redis answered their last
// probe, the slot lists were filled for the Redis server now running and the
// process is not draining; else 503 {"status":"not ready","checks":{...}}
// naming each failed check.
// /metrics: platform::metrics::Text(). Other paths 404, other methods 405.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"

namespace boost::asio {
class io_context;
}

namespace zxbase::mysql {
class Mysql;
}

namespace status {

// The run_id of the Redis server behind the pool "other" (INFO server), or
// the empty text when it cannot be read. Blocking.
[[nodiscard]] std::string RedisRunId();

// The probes behind /readyz. A thread of its own probes the stores every
// second with blocking calls (never an I/O thread) and sets
// gateway_store_up; a probe counts as failed when its last success is older
// than 3 s, so a store that hangs turns readiness off as well. When Redis
// answers with another run_id than the one the slot lists were filled for
// (it restarted, and its lists may be gone), `onNewRun(runId)` runs on that
// thread, every second until it answers true; the lists count as filled for
// that run from then on.
class Readiness {
 public:
  using NewRunHook = std::function<bool(const std::string& runId)>;
  // `db` must outlive this object. `filledFor` is the run_id of the Redis
  // server whose slot lists were filled at start.
  Readiness(zxbase::mysql::Mysql& db, std::string filledFor, NewRunHook onNewRun);
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  void SetDraining() { draining_ = true; }

  // The failed checks by name ("mysql", "redis", "slots", "draining") with
  // why; empty when ready.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Failed() const;

 private:
  using Clock = std::chrono::steady_clock;
  void probeLoop();

  zxbase::mysql::Mysql& db_;
  // The prober's own context: its MySQL connection stays with it between probes.
  std::unique_ptr<boost::asio::io_context> io_;
  const NewRunHook onNewRun_;
  mutable std::mutex mu_;
  std::string filledFor_;
  std::string runningRunId_;
  Clock::time_point mysqlOk_{};
  Clock::time_point redisOk_{};
  std::atomic<bool> draining_{false};
  bool stop_ = false;
  std::condition_variable wake_;
  std::thread prober_;
};

class Listener {
 public:
  // `gateway` and `ready` must outlive the listener.
  Listener(std::string address, const platform::http::Server& gateway, const Readiness& ready);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds the address; throws platform::http::ListenError.
  platform::http::Bound Listen();
  void Start();
  void Stop();

 private:
  platform::http::Server server_;
};

}  // namespace status
