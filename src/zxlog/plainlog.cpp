#include "zxlog/plainlog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace zxlog {

// Until the process logger takes these lines over, they go to standard output.
void PlainLine(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string out(line);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void PlainFatal(std::string_view line) {
  PlainLine(line);
  std::exit(1);
}

}  // namespace zxlog
