/*
 * Probes MySQL and Redis from a dedicated thread and keeps the time of each store's last success,
 * from which readiness is worked out on demand. The probe loop writes these times and the Redis
 * run ids under a mutex, and releases it during store calls and the hook so that readiness queries
 * are not held up. A changed run id keeps readiness off until the hook reports success.
 */
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/status/status.h"
#include "platform/metrics/metrics.h"
#include "zxbase/mysql/mysql.h"
#include "zxbase/redis/redis.h"

#include <hiredis/hiredis.h>

namespace status {
namespace {

constexpr std::string_view kPool = "other";
constexpr auto kProbeEvery = std::chrono::seconds(1);
// Three probe intervals, so one missed probe does not turn readiness off: after a success at
// second 10, the check fails only once second 13 has passed.
constexpr auto kStale = std::chrono::seconds(3);

// The run_id in the reply to INFO server, or the empty text.
boost::asio::awaitable<std::string> redisRunId() {
  std::vector<std::string> info{"INFO", "server"};
  const zxbase::redis::Reply reply = co_await zxbase::redis::Command(kPool, "readiness", std::move(info));
  if (!reply || reply->type != REDIS_REPLY_STRING) co_return std::string();
  std::string_view text(reply->str, reply->len);
  constexpr std::string_view kKey = "run_id:";
  std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) co_return std::string();
  text.remove_prefix(at + kKey.size());
  // Cuts at the line end, so "run_id:abc\r\n" gives "abc"; without a line end the rest of the text
  // is taken.
  co_return std::string(text.substr(0, text.find_first_of("\r\n")));
}

// Runs `task` on `io` until it is done, then stops `io`: a Redis connection
// retired at a deadline keeps waiting there for late replies, and goes on
// doing so the next time `io` runs.
void runProbe(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  // The previous probe left the context stopped, and run() would return at once without this.
  io.restart();
  boost::asio::co_spawn(io, std::move(task), [&io](const std::exception_ptr&) { io.stop(); });
  io.run();
}

}  // namespace

std::string RedisRunId() {
  boost::asio::io_context io;
  std::string runId;
  // The closure is a temporary that lives until runProbe returns, which the coroutine needs
  // because it reads its capture through it.
  runProbe(io, [&runId]() -> boost::asio::awaitable<void> { runId = co_await redisRunId(); }());
  return runId;
}

// The thread starts in the last initializer, and prober_ is also the last member declared, so
// everything the loop uses exists by then.
Readiness::Readiness(zxbase::mysql::Mysql& db, std::string filledFor, NewRunHook onNewRun)
    : db_(db),
      io_(std::make_unique<boost::asio::io_context>()),
      onNewRun_(std::move(onNewRun)), filledFor_(std::move(filledFor)), prober_([this] { probeLoop(); }) {}

Readiness::~Readiness() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  prober_.join();
}

void Readiness::probeLoop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    bool mysqlUp = false;
    std::string runId;
    // An exception inside the task is swallowed by runProbe; whatever was not yet assigned keeps
    // its initial value and counts as a failed probe.
    runProbe(*io_, [&]() -> boost::asio::awaitable<void> {
      mysqlUp = (co_await db_.Query("SELECT 1")).has_value();
      runId = co_await redisRunId();
    }());
    platform::metrics::SetStoreUp("mysql", mysqlUp);
    platform::metrics::SetStoreUp("redis", !runId.empty());
    lock.lock();
    const auto now = Clock::now();
    if (mysqlUp) mysqlOk_ = now;
    if (!runId.empty()) {
      redisOk_ = now;
      runningRunId_ = runId;
      if (runId != filledFor_) {
        lock.unlock();
        const bool healed = !onNewRun_ || onNewRun_(runId);
        lock.lock();
        // If the hook answered false the old id stays, so the next successful probe calls it
        // again.
        if (healed) filledFor_ = std::move(runId);
      }
    }
    wake_.wait_for(lock, kProbeEvery, [this] { return stop_; });
  }
}

std::vector<std::pair<std::string, std::string>> Readiness::Failed() const {
  std::vector<std::pair<std::string, std::string>> failed;
  std::lock_guard lock(mu_);
  const auto since = Clock::now() - kStale;
  if (mysqlOk_ < since) failed.emplace_back("mysql", "no answer to a query within 3s");
  if (redisOk_ < since) {
    // Slots are judged only while Redis is fresh, since the last seen run id says nothing about a
    // server that has stopped answering.
    failed.emplace_back("redis", "no answer to INFO within 3s");
  } else if (runningRunId_ != filledFor_) {
    failed.emplace_back("slots", "slot lists not filled for the Redis server now running");
  }
  if (draining_) failed.emplace_back("draining", "the process is shutting down");
  return failed;
}

}  // namespace status
