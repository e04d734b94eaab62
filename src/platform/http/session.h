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

#include "platform/http/line.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/settings.h"

namespace platform::http {

// Fixed before the first connection and only read afterwards, except for
// the counters and the drain flag, which any thread may touch.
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
  // Ends the wait for a next request, if the session is in it.
  void CloseIfIdle();
  // Cancels the request in progress as if its caller had left.
  void CancelRequest();
  boost::asio::any_io_executor Executor() { return line_.sock.get_executor(); }

 private:
  // Waits for the first byte of the next request; false when the connection
  // ends instead (idle too long, caller gone, drain).
  boost::asio::awaitable<bool> nextRequestArrives();
  // The chain for `head`, and the index of its handler (its size when none).
  [[nodiscard]] std::pair<const std::vector<Step>*, std::size_t> chainFor(
      const Request::Head& head) const;
  void logError(Request& r, Clock::duration took);

  Serving& serving_;
  Line line_;
  bool idle_ = false;           // in nextRequestArrives()
  Request* current_ = nullptr;  // while its chain runs
};

}  // namespace platform::http
