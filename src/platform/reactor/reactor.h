#pragma once
// Whether this system lets the build's I/O contexts run. Built for io_uring
// (GATEWAY_IO_URING), an I/O context cannot be made where the kernel or a
// sandbox refuses io_uring; a process checks first and says so, rather than
// end in an uncaught exception.
//
//   if (std::string why = platform::ReactorRefused(); !why.empty()) {
//     std::fprintf(stderr, "gateway: %s\n", why.c_str());
//     return EXIT_FAILURE;
//   }

#include <string>

namespace platform {

// Empty when I/O contexts can run here, else why not and what to do.
[[nodiscard]] std::string ReactorRefused();

}  // namespace platform
