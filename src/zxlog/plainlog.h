#pragma once
// The process-wide plain log line: the simple line-writing log that the store
// layers, start-up and the configuration watcher use. Once the process logger
// exists (zxlog::Init), each line becomes one info record (no prefix, no
// context, no calling site; trailing CR/LF removed; a line feed inside starts
// a new record; lines longer than 65 536 bytes are split). Before that, lines
// go to standard output as they are.
//
//   zxlog::PlainLine("redis pool other: 10 connections");
//   zxlog::PlainFatal("配置文件读取失败");   // recorded, then exit status 1

#include <cstddef>
#include <string_view>

namespace zxlog {

class Logger;

// Writes one plain log line. Safe from any thread.
void PlainLine(std::string_view line);

// Writes one plain log line, then ends the process with exit status 1.
[[noreturn]] void PlainFatal(std::string_view line);

// Sends plain lines to `logger` from now on; `logger` must live until the
// process ends. Init() does this for the process logger.
void RedirectPlainLines(Logger* logger);

// The largest message of one plain-line record, in bytes.
inline constexpr std::size_t kPlainChunk = 65536;

}  // namespace zxlog
