#pragma once
// The test process's own memory, for tests that bound what a piece may take.

#include <fstream>
#include <string>

namespace testsupport {

// The process's peak resident size so far (VmHWM), in KiB; -1 when unknown.
inline long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace testsupport
