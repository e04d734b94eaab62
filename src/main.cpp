// Process entry of the gateway. Start-up steps are added as the subsystems land.
#include "zxlog/plainlog.h"

int main() {
  zxlog::PlainLine("gateway: nothing to serve yet");
  return 0;
}
