// Process entry of gateway-admin, the operator's account tool.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin/commands.h"
#include "platform/reactor/reactor.h"

int main(int argc, char** argv) {
  if (const std::string why = platform::ReactorRefused(); !why.empty()) {
    std::fprintf(stderr, "gateway-admin: %s\n", why.c_str());
    return EXIT_FAILURE;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return admin::Run({argv + 1, argv + argc});
}
