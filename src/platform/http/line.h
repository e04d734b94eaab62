#pragma once
// Internal to the server: one accepted connection's socket with its
// read-ahead buffer, and the deadline that bounds the reads on it.
//
// A Deadline cancels the socket's pending operations when it fires; it never
// closes the socket, so a request whose body read timed out can still be
// answered. Each exchange on the connection uses the Line in turn.
//
//   line.deadline.ArmAt(Clock::now() + settings.ReadTimeout);
//   auto [ec, n] = co_await beast::http::async_read_header(line.sock, line.buffer, parser, ...);
//   line.deadline.Disarm();
//   if (line.deadline.Fired()) ...   // the read ended because time ran out

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace platform::http {

using Clock = std::chrono::steady_clock;

class Deadline {
 public:
  // `sock` must outlive the deadline.
  explicit Deadline(boost::asio::ip::tcp::socket& sock);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // From `when` on, the socket's pending operations are cancelled. Replaces
  // an earlier arming and clears Fired().
  void ArmAt(Clock::time_point when);
  // No cancellation from this arming any more; Fired() keeps its value.
  void Disarm();
  // Whether the last arming fired.
  [[nodiscard]] bool Fired() const { return state_->fired; }

 private:
  // Shared with the pending wait, which may run after the deadline is gone;
  // it touches the socket only while its arming is the current one.
  struct State {
    std::uint64_t arming = 0;
    bool fired = false;
  };
  boost::asio::ip::tcp::socket& sock_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The connection as its exchanges share it.
struct Line {
  explicit Line(boost::asio::ip::tcp::socket s);

  // Limits the buffer to `n` bytes, or to what it holds already.
  void CapBuffer(std::size_t n) { buffer.max_size(std::max(n, buffer.size())); }

  boost::asio::ip::tcp::socket sock;
  boost::beast::flat_buffer buffer;
  Deadline deadline{sock};
  std::string remoteAddr;  // "host:port" of the caller, empty when unknown
};

// "1.2.3.4:80" or "[::1]:80"; an IPv4-mapped address as IPv4.
[[nodiscard]] std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace platform::http
