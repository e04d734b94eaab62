#pragma once
// What the I/O reactor asks of the code around it.
//
// Whether this system lets the build's I/O contexts run. Built for io_uring
// (GATEWAY_IO_URING), an I/O context cannot be made where the kernel or a
// sandbox refuses io_uring; a process checks first and says so, rather than
// end in an uncaught exception.
//
//   if (!platform::ReactorUsable("gateway")) return EXIT_FAILURE;
//
// A socket is never closed while an operation on it is under way: Asio's
// io_uring service (Boost 1.81) then hands the socket's state to the next
// socket opened while the kernel still holds the operation, whose late end
// re-submits it on the new socket, where it reads the new socket's bytes into
// the old buffer. To end what is under way from outside, a socket is cut:
//
//   platform::Cut(sock);  // the pending read ends now; its owner closes
//
// Its pending operations end at once (shut down, cancelled), the ones that
// follow fail, and the descriptor stays open until its owner closes it once
// its own operation has returned.
//
// An I/O context's services are shut down in the reverse order of their
// making. A service of ours that lets go of sockets at its shutdown makes the
// service that watches the context's sockets first, so that the latter is
// still whole then; Asio makes it only with the first socket otherwise:
//
//   explicit Mine(asio::execution_context& ctx) : service(ctx) { platform::WatchSocketsFirst(ctx); }

#include <sys/socket.h>

#include <string_view>

#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

namespace platform {

// Whether I/O contexts can run here; when not, says why and what to do on
// stderr, as "<program>: ...".
[[nodiscard]] bool ReactorUsable(std::string_view program);

// Makes the service that watches the sockets of `ctx` (io_uring or epoll, as
// built), if not made yet.
void WatchSocketsFirst(boost::asio::execution_context& ctx);

// Ends whatever is under way on an Asio socket or acceptor and makes what
// follows fail, without closing it. A listening socket stops taking
// connections at once.
template <typename Socket>
void Cut(Socket& sock) {
  if (!sock.is_open()) return;
  ::shutdown(sock.native_handle(), SHUT_RDWR);
  boost::system::error_code ignored;
  sock.cancel(ignored);
}

}  // namespace platform
