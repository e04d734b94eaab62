#include "platform/reactor/reactor.h"

#if defined(BOOST_ASIO_HAS_IO_URING)
#include <liburing.h>

#include <cstring>
#endif

namespace platform {

std::string ReactorRefused() {
#if defined(BOOST_ASIO_HAS_IO_URING)
  io_uring ring;
  if (const int rc = io_uring_queue_init(2, &ring, 0); rc < 0) {
    return std::string("this build runs on io_uring, which this system refuses (") +
           std::strerror(-rc) +
           "); allow it (sysctl kernel.io_uring_disabled=0, or the sandbox's system-call "
           "filter), or build with -DGATEWAY_IO_URING=OFF";
  }
  io_uring_queue_exit(&ring);
#endif
  return {};
}

}  // namespace platform
