#pragma once
// Internal to the server: watches the caller's side of a connection while a
// request's chain runs, so that a caller who goes away cancels its request.
//
// Once started, the watch keeps reading into the line's buffer: bytes of a
// pipelined next request are kept there for the next exchange (up to
// kWatchBytes; beyond that the connection is no longer watched). An end of
// stream or a reset before Stop() calls `onGone`, once. Stop() returns only
// after the watch's read has ended, so the buffer is the next reader's again;
// it must be awaited before the watch is destroyed when Start() was called.
//
//   CallerWatch watch(line, [&r] { r.cancel(); });
//   watch.Start();            // once the request body has been read
//   co_await r.Next();
//   co_await watch.Stop();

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
  CallerWatch(Line& line, std::function<void()> onGone);
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  // Starts watching; a second call, or one after Stop(), does nothing.
  void Start();
  // Ends the watch; `onGone` is not called from then on.
  boost::asio::awaitable<void> Stop();

 private:
  enum class State {
    kOff,       // not started
    kReading,   // a read is pending
    kFull,      // kWatchBytes kept; nothing pending
    kGone,      // the caller went away; nothing pending
    kStopping,  // Stop() waits for the pending read to end
    kStopped,
  };
  void read();

  Line& line_;
  std::function<void()> onGone_;
  State state_ = State::kOff;
  boost::asio::cancellation_signal cancelRead_;
  boost::asio::steady_timer readEnded_;  // never expires: cancelled when a read ends
};

}  // namespace platform::http
