#pragma once
// Internal to the server: writes one request's reply from its reply buffer.
//
// The head goes out with the first bytes, and with it the framing is chosen
// once: a reply sent whole carries Content-Length; one flushed before the
// chain ended goes on chunked (HTTP/1.1) or until the connection closes
// (HTTP/1.0); a reply that may carry no body (HEAD, 1xx, 204, 304) gets none.
// Finish() completes the reply after the chain: it picks the status when no
// step did, sends what is left and ends the body (the chunked terminator),
// unless a failure cut the reply short after its head went out, in which case
// the connection closes instead.
//
// Writes are few: flushed bytes go out once the request's coroutine next
// waits, gathered with any flushed after them, and one flushed write is in
// flight at a time (a Flush waits for the one before). Bytes still waiting
// when Finish() comes go out with the rest in one write, so a reply flushed
// just before its chain ends costs one write, terminator included.
//
// The writer shares the exchange's Fate: it closes the connection when the
// framing or a drain demands it, and breaks it when a write fails; once
// broken, nothing more is written.
//
//   ReplyWriter writer(line.sock, fate, draining);
//   co_await writer.Flush(r);    // from Request::Flush, any number of times
//   co_await writer.Finish(r);   // once, after the chain; then nothing is in flight

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/request.h"

namespace platform::http {

// What becomes of the connection after the exchange; it only ever worsens.
enum class Fate {
  kKeep,    // the next request may follow
  kClose,   // the reply goes out whole, then the connection closes
  kBroken,  // nothing more goes out; the connection closes
};
inline void Worsen(Fate& fate, Fate to) {
  if (to > fate) fate = to;
}

class ReplyWriter {
 public:
  // How the reply's body is delimited; chosen when the head goes out.
  enum class Framing { kLength, kChunked, kUntilClose, kNone };

  // `sock`, `fate` and `draining` must outlive the writer.
  ReplyWriter(boost::asio::ip::tcp::socket& sock, Fate& fate, const std::atomic<bool>& draining);

  // Sends what the reply buffer holds (see Request::Flush).
  boost::asio::awaitable<void> Flush(Request& r);
  // Completes the reply once the chain is done; nothing is written after it.
  boost::asio::awaitable<void> Finish(Request& r);
  // A whole plain-text reply for `status` ("400 Bad Request") in place of
  // any other; the connection closes after it and nothing more goes out.
  boost::asio::awaitable<void> Refuse(int status);
  // Refuse(status) as `r`'s reply, whose head has not gone out: the record
  // shows the status, its buffer is dropped, later flushes go nowhere.
  boost::asio::awaitable<void> RefuseInstead(Request& r, int status);
  // The interim "100 Continue".
  boost::asio::awaitable<void> Continue();

  [[nodiscard]] bool HeadSent() const { return headSent_; }
  // Bytes written, status lines and headers included.
  [[nodiscard]] std::uint64_t BytesOut() const { return bytesOut_; }

 private:
  boost::asio::awaitable<void> send(Request& r, bool final);
  std::string head(Request& r, bool whole);
  // Hands what is pending to the socket once the coroutine next waits.
  void schedule();
  // Waits until no flushed write is in flight.
  boost::asio::awaitable<void> settled();
  // Writes the pieces in one go, unless the connection is broken.
  boost::asio::awaitable<void> write(std::array<std::string_view, 4> pieces);

  boost::asio::ip::tcp::socket& sock_;
  Fate& fate_;
  const std::atomic<bool>& draining_;
  Framing framing_ = Framing::kNone;
  bool headSent_ = false;
  std::uint64_t bytesOut_ = 0;
  std::string pending_;                   // flushed bytes not handed to the socket yet
  bool scheduled_ = false;                // a hand-over of pending_ is posted
  bool inFlight_ = false;                 // a flushed write has not ended
  boost::asio::steady_timer writeEnded_;  // never expires: cancelled when a flushed write ends
  // Posted work and flushed writes hold it weakly: they do nothing once the
  // writer is gone.
  std::shared_ptr<int> life_ = std::make_shared<int>();
};

}  // namespace platform::http
