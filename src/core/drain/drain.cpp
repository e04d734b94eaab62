#include "core/drain/drain.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/proxy/proxy_handler.h"
#include "zxlog/zxlog.h"

namespace drain {
namespace {

using Clock = std::chrono::steady_clock;

struct State {
  std::mutex mu;
  platform::http::Server* server = nullptr;
  Hooks hooks;
  bool began = false;
  bool finished = false;
  std::condition_variable done;
  std::optional<Outcome> outcome;
};

State& state() {
  static State s;
  return s;
}

// The reloads asked for by SIGHUP, run one at a time by a thread of their own.
struct Reloads {
  std::mutex mu;
  std::condition_variable wake;
  std::function<void()> run;  // set by Serve()
  bool pending = false;       // a SIGHUP came since the last run began
  bool running = false;
  bool closed = false;        // a drain began: no new run
};

Reloads& reloads() {
  static Reloads r;
  return r;
}

void requestReload() {
  Reloads& r = reloads();
  {
    std::lock_guard lock(r.mu);
    r.pending = true;
  }
  r.wake.notify_all();
}

void runReloads() {
  Reloads& r = reloads();
  std::unique_lock lock(r.mu);
  for (;;) {
    r.wake.wait(lock, [&] { return r.closed || (r.pending && r.run); });
    if (r.closed) return;
    r.pending = false;
    r.running = true;
    const std::function<void()> run = r.run;
    lock.unlock();
    run();
    lock.lock();
    r.running = false;
    r.wake.notify_all();
  }
}

// No reload starts from now on.
void closeReloads() {
  Reloads& r = reloads();
  {
    std::lock_guard lock(r.mu);
    r.closed = true;
  }
  r.wake.notify_all();
}

// Waits for the reload under way, if any.
void awaitReloads() {
  Reloads& r = reloads();
  std::unique_lock lock(r.mu);
  r.wake.wait(lock, [&] { return !r.running; });
}

sigset_t drainSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Waits until `until` for another signal; true when one came.
bool signalBefore(Clock::time_point until) {
  const sigset_t set = drainSignals();
  for (;;) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int sig = ::sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

std::string seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(d).count());
  return text;
}

// Ends the process with status 1 at `limit`, whatever is still running then
// and whatever a thread waits on: no way out of a drain takes longer.
void endAt(Clock::time_point limit, std::chrono::milliseconds bound) {
  std::thread([limit, bound] {
    std::this_thread::sleep_until(limit);
    platform::http::WriteStdout("drain not done within " + seconds(bound) + ": ending with status 1");
    zxlog::Exit(EXIT_FAILURE);
  }).detach();
}

Outcome run(platform::http::Server& server, const Hooks& hooks, int sig) {
  const platform::http::ServerSettings& settings = server.Settings();
  const auto start = Clock::now();
  const auto deadline = start + settings.ShutdownTimeout;
  // A billing transaction begun before the cut finishes within one store
  // deadline of it.
  const auto bound = settings.ShutdownDelay + settings.ShutdownTimeout + hooks.storeDeadline;
  endAt(start + bound, bound);
  const std::uint64_t completedBefore = server.Completed();
  const std::uint64_t returnedBefore = proxy::SlotsReturned();
  if (hooks.readinessOff) hooks.readinessOff();
  closeReloads();
  // Nobody waits for the reply of a request whose caller left.
  proxy::CutWaits();
  zxlog::Ctx().Infof("%s", "drain began on signal " + std::to_string(sig) + ": listeners close after " +
                    seconds(settings.ShutdownDelay) + ", requests may run for " + seconds(settings.ShutdownTimeout) +
                    ", the process ends within " + seconds(bound));

  bool again = signalBefore(start + settings.ShutdownDelay);
  server.StopAccepting();
  server.Drain();
  while (!again && server.InProgress() > 0 && Clock::now() < deadline) {
    again = signalBefore(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
  }
  Outcome outcome;
  outcome.cut = server.InProgress();
  outcome.drained = server.Completed() - completedBefore;
  if (outcome.cut > 0) server.CancelAll();
  // Cut requests end quickly; a billing transaction already begun finishes
  // first, and replies being written go on until the bound above.
  while (server.InProgress() > 0 || proxy::SlotsHeld() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  awaitReloads();
  outcome.slotsReturned = proxy::SlotsReturned() - returnedBefore;
  zxlog::Ctx().Infof("%s", "drain done: " + std::to_string(outcome.drained) + " drained, " + std::to_string(outcome.cut) +
                    " cut, " + std::to_string(outcome.slotsReturned) + " slots returned");
  if (hooks.flushLogs) hooks.flushLogs();
  return outcome;
}

void waitForSignals() {
  sigset_t set = drainSignals();
  sigaddset(&set, SIGHUP);
  int sig = 0;
  while (::sigwait(&set, &sig) != 0 || sig == SIGHUP) {
    if (sig == SIGHUP) requestReload();
    sig = 0;
  }
  State& s = state();
  std::unique_lock lock(s.mu);
  if (s.server == nullptr) {
    zxlog::Ctx().Infof("%s", "signal " + std::to_string(sig) + " during start-up: ending before serving");
    zxlog::Exit(EXIT_SUCCESS);
  }
  platform::http::Server& server = *s.server;
  const Hooks hooks = s.hooks;
  s.began = true;
  lock.unlock();
  Outcome outcome = run(server, hooks, sig);
  server.Stop();
  lock.lock();
  s.outcome = outcome;
  s.finished = true;
  s.done.notify_all();
}

}  // namespace

void Begin() {
  sigset_t set = drainSignals();
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForSignals).detach();
  std::thread(runReloads).detach();
}

void Serve(platform::http::Server& server, Hooks hooks) {
  {
    std::lock_guard lock(reloads().mu);
    reloads().run = hooks.reload;
  }
  reloads().wake.notify_all();
  std::lock_guard lock(state().mu);
  state().server = &server;
  state().hooks = std::move(hooks);
}

std::optional<Outcome> Result() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.done.wait(lock, [&] { return !s.began || s.finished; });
  return s.outcome;
}

}  // namespace drain
