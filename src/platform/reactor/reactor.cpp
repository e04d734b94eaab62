/*
 * Tests whether the kernel grants an io_uring ring, and makes the Asio service that watches a
 * context's sockets. Both follow the build's choice of backend; without io_uring the test is
 * simply true.
 */
#include "platform/reactor/reactor.h"

#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>

#if defined(BOOST_ASIO_HAS_IO_URING)
#include <liburing.h>

#include <cstring>
#endif

namespace platform {

bool ReactorUsable(std::string_view program) {
#if defined(BOOST_ASIO_HAS_IO_URING)
  io_uring ring;
  // A throwaway ring of two entries is enough to learn the answer. The call returns the negated
  // error number, hence strerror(-rc).
  if (const int rc = io_uring_queue_init(2, &ring, 0); rc < 0) {
    const std::string why = std::string(program) + ": this build runs on io_uring, which this system refuses (" +
                            std::strerror(-rc) +
                            "); allow it (sysctl kernel.io_uring_disabled=0, or the sandbox's system-call "
                            "filter), or build with -DGATEWAY_IO_URING=OFF\n";
    std::fputs(why.c_str(), stderr);
    return false;
  }
  io_uring_queue_exit(&ring);
#else
  (void)program;
#endif
  return true;
}

void WatchSocketsFirst(boost::asio::execution_context& ctx) {
#if defined(BOOST_ASIO_HAS_IO_URING)
  boost::asio::use_service<boost::asio::detail::io_uring_service>(ctx);
#else
  boost::asio::use_service<boost::asio::detail::reactor>(ctx);
#endif
}

}  // namespace platform
