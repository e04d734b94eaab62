// Process entry of gateway-admin, the operator's account tool.
#include <csignal>

#include "admin/commands.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return admin::Run({argv + 1, argv + argc});
}
