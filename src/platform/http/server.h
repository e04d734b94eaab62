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

#include <cstdint>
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

 private:
  friend class Session;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft open-files limit to the hard one; returns the limit now in force.
std::uint64_t RaiseOpenFilesLimit();

// Writes one line (a newline is added) to standard output in one write.
void WriteStdout(std::string_view line);

}  // namespace platform::http
