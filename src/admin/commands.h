#pragma once
// The account tool's commands: reads the command line, the MySQL settings of
// the gateway's configuration file, runs one command and says what it did.
//
//   int main(int argc, char** argv) {
//     return admin::Run({argv + 1, argv + argc});   // 0: done, 1: refused or failed
//   }
//
// Results go to standard output, explanations and errors to standard error.

#include <string>
#include <vector>

namespace admin {

// Runs the command named by `args` (the program's arguments without its
// name). Exit status 0 when it did what was asked (or it had been done
// already, for a repeated top-up), 1 otherwise.
[[nodiscard]] int Run(const std::vector<std::string>& args);

}  // namespace admin
