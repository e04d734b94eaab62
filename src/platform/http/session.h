#pragma once
// Internal to the server: what its connections share, and the session that
// serves one connection, its requests one after another.
//
//   auto session = std::make_shared<Session>(serving, std::move(socket));
//   co_spawn(session->Executor(), session->Run(), detached);   // keep `session` alive meanwhile

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/caller_watch.h"
#include "platform/http/line.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/settings.h"

namespace platform::http {

// Fixed before the first connection and only read afterwards, except for
// the counters and the drain flag, which any thread may touch. A request is
// in progress from the first byte of its head until the last byte of its
// reply has been written (or its exchange ended without a reply).
struct Serving {
  ServerSettings settings;
  // The chain without a handler, and one per bound method.
  std::vector<Step> bareChain;
  std::map<std::string, std::vector<Step>, std::less<>> methodChains;
  CompletionHook onComplete;
  RefusalHook onRefused;
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> inProgress{0};
  std::atomic<std::uint64_t> completed{0};
};

class Session {
 public:
  // `serving` must outlive the session.
  Session(Serving& serving, boost::asio::ip::tcp::socket sock);

  // Serves the connection until it ends, then closes it.
  boost::asio::awaitable<void> Run();
  // Ends the wait for a request, the first one included, if the session is
  // in it and no byte of a request has come.
  void CloseIfIdle();
  // Cancels the request whose chain runs as if its caller had left, and ends
  // the reading of a head; a reply being written goes on.
  void CancelRequest();
  boost::asio::any_io_executor Executor() { return line_.sock.get_executor(); }

 private:
  // Waits up to IdleTimeout for the first byte of the next request; false when
  // the connection ends instead (time out, caller gone, drain).
  boost::asio::awaitable<bool> nextRequestArrives();
  // Whether bytes of a request wait in the buffer or the socket.
  [[nodiscard]] bool bytesWaiting();
  // The chain for `head`, and the index of its handler (its size when none).
  [[nodiscard]] std::pair<const std::vector<Step>*, std::size_t> chainFor(
      const Request::Head& head) const;
  void logError(Request& r, Clock::duration took);

  Serving& serving_;
  Line line_;
  CallerWatch watch_;           // one request's at a time
  bool idle_ = false;           // in nextRequestArrives()
  bool readingHead_ = false;    // in Exchange::ReadHead()
  Request* current_ = nullptr;  // while its chain runs
};

}  // namespace platform::http
