/*
 * Bounds socket operations in time and renders the caller's address. Arming and disarming each
 * take a new number, and a timer wait cancels the socket's operations only while its own number is
 * still current.
 */
#include "platform/http/line.h"

namespace platform::http {

namespace asio = boost::asio;

Deadline::Deadline(asio::ip::tcp::socket& sock) : sock_(sock), timer_(sock.get_executor()) {}

Deadline::~Deadline() { Disarm(); }

void Deadline::ArmAt(Clock::time_point when) {
  const std::uint64_t arming = ++state_->arming;
  state_->fired = false;
  timer_.expires_at(when);
  timer_.async_wait([state = state_, arming, sock = &sock_](boost::system::error_code ec) {
    // A wait that expired just before Disarm() or a new ArmAt() can already be queued without an
    // error, so ec alone does not show that it is stale.
    if (ec || arming != state->arming) return;
    state->fired = true;
    boost::system::error_code ignored;
    sock->cancel(ignored);
  });
}

void Deadline::Disarm() {
  ++state_->arming;
  timer_.cancel();
}

Line::Line(asio::ip::tcp::socket s) : sock(std::move(s)) {
  boost::system::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (!ec) remoteAddr = EndpointText(remote);
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace platform::http
