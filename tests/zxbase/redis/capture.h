#pragma once
// Collects the plain log lines written while it lives (they go to standard
// output), by pointing file descriptor 1 at a temporary file.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class LogCapture {
 public:
  LogCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/redis_log.XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~LogCapture() {
    restore();
    close(fd_);
    std::remove(path_.c_str());
  }

  // The lines written so far.
  std::vector<std::string> Lines() {
    std::fflush(stdout);
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Puts standard output back (also done by the destructor).
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};
