#pragma once
// The process-wide plain line log: the simple line-writing log that the store
// layers, start-up and the configuration watcher use. Each line becomes one
// info record of the process logger (no prefix, trailing CR/LF removed, long
// lines split); a fatal line is recorded and then ends the process with
// status 1.

#include <string_view>

namespace zxlog {

// Writes one plain log line. Safe from any thread.
void PlainLine(std::string_view line);

// Writes one plain log line, then ends the process with exit status 1.
[[noreturn]] void PlainFatal(std::string_view line);

}  // namespace zxlog
