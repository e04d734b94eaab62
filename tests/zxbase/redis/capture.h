#pragma once
// Runs a piece of code with standard output, where plain log lines go before
// the process logger exists, pointed at a temporary file, and returns the
// lines written. Assertions belong outside: their messages would be captured.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

template <class F>
std::vector<std::string> CaptureLines(F&& f) {
  std::fflush(stdout);
  char name[] = "/tmp/redis_log.XXXXXX";
  const int fd = mkstemp(name);
  const int saved = dup(1);
  dup2(fd, 1);
  f();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  std::ifstream in(name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::remove(name);
  return lines;
}
