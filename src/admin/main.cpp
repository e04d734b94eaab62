// Process entry of gateway-admin, the operator's account tool.
#include <csignal>
#include <cstdlib>

#include "admin/commands.h"
#include "platform/reactor/reactor.h"

int main(int argc, char** argv) {
  if (!platform::ReactorUsable("gateway-admin")) return EXIT_FAILURE;
  std::signal(SIGPIPE, SIG_IGN);
  return admin::Run({argv + 1, argv + argc});
}
