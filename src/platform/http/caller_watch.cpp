/*
 * Keeps one read pending on the connection and decides by the current state what its completion
 * means: more watching, a lost caller, or the end of a stop or of a parked wait. Start() issues
 * the first read, and a completion without error in the reading state leads to the next until
 * enough bytes are held. Stop() and Arrival() check the state, then wait on a timer that the
 * completion cancels.
 */
#include "platform/http/caller_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http {

namespace asio = boost::asio;

namespace {
// Read at once while watching.
constexpr std::size_t kWatchRead = 1024;
// A read is parked only while the buffer it reads into is no bigger than
// this: an idle connection holds at most this much.
constexpr std::size_t kParkedCapacity = 4 * 1024;
}  // namespace

CallerWatch::CallerWatch(Line& line)
    : line_(line), readEnded_(line.sock.get_executor(), Clock::time_point::max()) {}

void CallerWatch::For(std::function<void()> onGone) {
  onGone_ = std::move(onGone);
  state_ = State::kOff;
}

void CallerWatch::Start() {
  if (state_ != State::kOff) return;
  // A read starts with at most 65535 bytes held and adds at most 1024, so the largest total,
  // 66559, stays within this 66560.
  line_.CapBuffer(kWatchBytes + kWatchRead);
  read();
}

void CallerWatch::read() {
  if (line_.buffer.size() >= kWatchBytes) {
    state_ = State::kFull;
    return;
  }
  state_ = State::kReading;
  line_.sock.async_read_some(
      line_.buffer.prepare(kWatchRead),
      asio::bind_cancellation_slot(cancelRead_.slot(),
                                   [this](boost::system::error_code ec, std::size_t n) {
                                     line_.buffer.commit(n);
                                     // The state is checked before ec, because a read cancelled by
                                     // Stop() also ends with an error and must not count as a lost
                                     // caller.
                                     if (state_ == State::kStopping) {
                                       readEnded_.cancel();
                                     } else if (state_ == State::kParked) {
                                       arrival_ = ec;
                                       state_ = State::kArrived;
                                       readEnded_.cancel();
                                     } else if (ec) {
                                       // End of stream or reset: the caller went away.
                                       state_ = State::kGone;
                                       onGone_();
                                     } else {
                                       read();
                                     }
                                   }));
}

asio::awaitable<void> CallerWatch::readEnd() {
  co_await readEnded_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> CallerWatch::Stop() {
  if (state_ == State::kReading || state_ == State::kParked) {
    state_ = State::kStopping;
    cancelRead_.emit(asio::cancellation_type::terminal);
    co_await readEnd();
  }
  state_ = State::kStopped;
  onGone_ = nullptr;
}

asio::awaitable<void> CallerWatch::Park() {
  if (state_ == State::kReading && line_.buffer.size() == 0 &&
      line_.buffer.capacity() <= kParkedCapacity) {
    state_ = State::kParked;
    onGone_ = nullptr;
    co_return;
  }
  co_await Stop();
}

asio::awaitable<boost::system::error_code> CallerWatch::Arrival() {
  // If the read has already ended, its cancel of the timer is past, and a wait begun now would not
  // be woken.
  if (state_ == State::kParked) co_await readEnd();
  state_ = State::kStopped;
  co_return arrival_;
}

}  // namespace platform::http
