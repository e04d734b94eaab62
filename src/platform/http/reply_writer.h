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
// The writer shares the exchange's Fate: it closes the connection when the
// framing or a drain demands it, and breaks it when a write fails; once
// broken, nothing more is written.
//
//   ReplyWriter writer(line.sock, fate, draining);
//   co_await writer.Flush(r);    // from Request::Flush, any number of times
//   co_await writer.Finish(r);   // once, after the chain

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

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
  boost::asio::awaitable<void> write(std::string data);

  boost::asio::ip::tcp::socket& sock_;
  Fate& fate_;
  const std::atomic<bool>& draining_;
  Framing framing_ = Framing::kNone;
  bool headSent_ = false;
  std::uint64_t bytesOut_ = 0;
};

}  // namespace platform::http
