#include "platform/http/caller_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http {

namespace asio = boost::asio;

namespace {
// Read at once while watching.
constexpr std::size_t kWatchRead = 1024;
}  // namespace

CallerWatch::CallerWatch(Line& line, std::function<void()> onGone)
    : line_(line),
      onGone_(std::move(onGone)),
      readEnded_(line.sock.get_executor(), Clock::time_point::max()) {}

void CallerWatch::Start() {
  if (state_ != State::kOff) return;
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
                                     if (state_ == State::kStopping) {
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

asio::awaitable<void> CallerWatch::Stop() {
  if (state_ == State::kReading) {
    state_ = State::kStopping;
    cancelRead_.emit(asio::cancellation_type::terminal);
    co_await readEnded_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  state_ = State::kStopped;
}

}  // namespace platform::http
