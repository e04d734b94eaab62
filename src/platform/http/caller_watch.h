#pragma once
// Internal to the server: watches the caller's side of a connection while a
// request's chain runs, so that a caller who goes away cancels its request.
//
// Once started, the watch keeps reading into the line's buffer: bytes of a
// pipelined next request are kept there for the next exchange (up to
// kWatchBytes; beyond that the connection is no longer watched). An end of
// stream or a reset before Stop() or Park() calls the request's `onGone`,
// once. Stop() returns only after the watch's read has ended, so the buffer
// is the next reader's again; it must be awaited before the watch is
// destroyed.
//
// Between requests the read the watch has pending can go on as the wait for
// the next request (Park(), then Arrival()): the socket stays armed with the
// reactor instead of being armed again for the wait, one system call less
// per request.
//
//   CallerWatch watch(line);       // one per connection
//   watch.For([&r] { r.cancel(); });
//   watch.Start();                 // once the request body has been read
//   co_await r.Next();
//   co_await watch.Park();         // or Stop() when the connection ends
//   if (watch.Parked()) ec = co_await watch.Arrival();

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/line.h"

namespace platform::http {

// Bytes of a pipelined next request kept while the chain runs.
inline constexpr std::size_t kWatchBytes = 64 * 1024;

class CallerWatch {
 public:
  // `line` must outlive the watch.
  explicit CallerWatch(Line& line);
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  // The next request, with what to call when its caller goes away. The last
  // request's watch has been stopped, or its parked read has ended.
  void For(std::function<void()> onGone);
  // Starts watching; a second call, or one after Stop() or Park(), does nothing.
  void Start();
  // Ends the watch; `onGone` is not called from then on. A parked read is
  // cancelled.
  boost::asio::awaitable<void> Stop();
  // Ends the watch as Stop() does, except that a pending read that has read
  // nothing yet stays pending (Parked()) when the buffer is empty and small.
  boost::asio::awaitable<void> Park();
  [[nodiscard]] bool Parked() const { return state_ == State::kParked || state_ == State::kArrived; }
  // Waits for the parked read to end: its bytes are in the buffer, or the
  // error that ended it (the caller left, the line's deadline fired, the
  // socket was cancelled) is returned.
  boost::asio::awaitable<boost::system::error_code> Arrival();

 private:
  enum class State {
    kOff,       // not started
    kReading,   // a read is pending
    kFull,      // kWatchBytes kept; nothing pending
    kGone,      // the caller went away; nothing pending
    kStopping,  // Stop() waits for the pending read to end
    kParked,    // the pending read is the wait for the next request
    kArrived,   // the parked read ended; Arrival() tells how
    kStopped,
  };
  void read();
  boost::asio::awaitable<void> readEnd();

  Line& line_;
  std::function<void()> onGone_;
  State state_ = State::kOff;
  boost::system::error_code arrival_;  // how the parked read ended
  boost::asio::cancellation_signal cancelRead_;
  boost::asio::steady_timer readEnded_;  // never expires: cancelled when a read ends
};

}  // namespace platform::http
