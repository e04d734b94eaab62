#pragma once
// The HTTP server: one coroutine per connection, its requests served one after
// another, each through the chain: the server's tracing step, the middleware
// in the order given to Use(), then the handler of the request's method (an
// OPTIONS request whose Access-Control-Request-Method names a bound method
// gets that method's handler; other methods get none).
//
//   http::Server server(http::ParseServerSettings(root));
//   server.Use(errorResponder);
//   server.Handle("GET", proxy);
//   server.Handle("POST", proxy);
//   for (auto& b : server.Listen()) ...;   // throws ListenError
//   server.Start();                        // I/O threads
//
// Each I/O thread runs an I/O context of its own; an accepted connection is
// given to the next context in turn and stays on that one thread, so its
// request steps, timers and store calls never hand work between threads.
//   std::string failure = server.Wait();   // until Stop() or a failed accept
//
// Use() and Handle() are for start-up, before Listen(); the chains are fixed
// from then on and only read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/settings.h"

namespace platform::http {

// A listening address that could not be bound.
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An address the server listens on.
struct Bound {
  std::string address;  // "[::]:8080", "127.0.0.1:41234"
  std::uint16_t port = 0;
};

// What the server knows of a request once its reply has gone out.
struct Completion {
  int status = 0;
  std::uint64_t bytesIn = 0;   // request body bytes read
  std::uint64_t bytesOut = 0;  // reply bytes written, status line and headers included
  std::chrono::steady_clock::duration took{};  // from the request's head to its last byte
};
using CompletionHook = std::function<void(Request&, const Completion&)>;

// A request refused before it became a request record: a head that is
// malformed, too large or ambiguous about its framing (400, 431). Its
// connection closes after the reply.
struct Refusal {
  int status = 0;
  std::string client;          // the peer's host, empty when unknown
  std::uint64_t bytesOut = 0;  // the refusal's bytes
  std::chrono::steady_clock::duration took{};  // from the connection's readiness to the reply's last byte
};
using RefusalHook = std::function<void(const Refusal&)>;

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A middleware for every method and path; they run in the order of the calls.
  void Use(Step middleware);
  // The handler for `method` on every path.
  void Handle(std::string method, Step handler);
  // Runs on the request's thread after each reply has gone out. Start-up only.
  void OnComplete(CompletionHook hook);
  // Runs on the connection's thread after a refusal has gone out. Start-up only.
  void OnRefused(RefusalHook hook);

  [[nodiscard]] const ServerSettings& Settings() const;

  // Binds every configured address and prints the start-up lines (addresses
  // with their real ports, how many connections the open-files limit allows).
  // Throws ListenError naming the address that failed.
  std::vector<Bound> Listen();
  // Starts the I/O threads and returns.
  void Start();
  // Blocks until Stop() is called (from another thread) or serving fails;
  // returns why serving failed, or the empty text after Stop().
  std::string Wait();
  // Stops accepting and serving; connections in progress are dropped.
  void Stop();

  // --- for the status listener and the drain; any thread, after Start().
  // True when every I/O thread has run a short task within `within`.
  [[nodiscard]] bool Answering(std::chrono::milliseconds within) const;
  // Closes the listening sockets; connections already accepted go on. Not
  // from one of the server's own I/O threads.
  void StopAccepting();
  // From now on every reply says "Connection: close" and ends its
  // connection, and connections on which no request has begun (idle
  // keep-alive ones, and new ones that have sent nothing yet) are closed.
  void Drain();
  // Requests in progress now: from the first byte of a request's head until
  // the last byte of its reply has been written, or its connection ended.
  [[nodiscard]] std::size_t InProgress() const;
  // Requests answered so far (refusals of a head included), counted when
  // they leave InProgress().
  [[nodiscard]] std::uint64_t Completed() const;
  // Cancels every request whose chain runs as if its caller had left, and
  // ends the connections still reading a head. Replies being written go on.
  void CancelAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft open-files limit to the hard one; returns the limit now in force.
std::uint64_t RaiseOpenFilesLimit();

// Writes one line (a newline is added) to standard output, whole: lines from
// several threads at once never mix.
void WriteStdout(std::string_view line);

}  // namespace platform::http
