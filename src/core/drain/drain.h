#pragma once
// Ending the process on SIGTERM or SIGINT without losing admitted requests.
//
//   int main() {
//     drain::Begin();                 // first thing: before any other thread starts
//     ... start-up ...
//     server.Start();
//     drain::Serve(server, {.readinessOff = ..., .flushLogs = ...});
//     server.Wait();                  // returns once the drain has stopped the server
//     if (auto outcome = drain::Result()) return outcome->cut == 0 ? 0 : 1;
//   }
//
// The drain, on the first signal: readinessOff() and one log line; waits
// whose caller left end with 1003. After ShutdownDelay the listeners close,
// keep-alive connections close after their next reply, and connections on
// which no request has begun close at once; requests in progress go on until
// ShutdownTimeout after the signal. Then the rest are cut: a request still in
// its wait ends with 1003, one still forwarding is cancelled as if its caller
// had left, a billing transaction already begun finishes, a reply being
// written goes on. Once every request has ended (its reply's last byte
// written) and every slot is back, one line reports drained / cut / slots
// returned, flushLogs() runs and the server is stopped. A second signal cuts
// at once the same way. Whatever still runs ShutdownDelay + ShutdownTimeout +
// storeDeadline after the signal, the process then ends with status 1. A
// signal before Serve() ends the process at once with status 0: nothing has
// been admitted yet.
//
// SIGHUP runs reload() on a thread of its own, one run at a time, so that it
// may block without delaying the drain's signals; SIGHUPs that come while it
// runs make one more run. A SIGHUP before Serve() runs it once serving has
// begun; once a drain began no new run starts, and the drain waits for the
// one under way before it reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/http/server.h"

namespace drain {

struct Hooks {
  std::function<void()> readinessOff;
  std::function<void()> flushLogs;
  std::function<void()> reload;  // may block; never runs on an I/O thread
  // The longest one store call may take (the MySQL query deadline).
  std::chrono::milliseconds storeDeadline{0};
};

struct Outcome {
  std::uint64_t drained = 0;  // requests that finished during the drain, before any cut
  std::uint64_t cut = 0;      // requests cut at the timeout or by a second signal
  std::uint64_t slotsReturned = 0;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, so that every
// thread started afterwards inherits it, and starts the thread that waits for
// them and the one that runs reloads. SIGHUP never ends the process.
void Begin();

// Serving has begun: the next signal drains `server` (which must outlive the
// process's serving) as described above. Call once.
void Serve(platform::http::Server& server, Hooks hooks);

// After the server stopped: what the drain did (waiting for the drain to
// finish when one began); nothing when no signal came.
[[nodiscard]] std::optional<Outcome> Result();

}  // namespace drain
