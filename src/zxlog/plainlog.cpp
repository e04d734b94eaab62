/*
 * Routes plain lines through one atomic logger pointer: while it is null a line goes to standard
 * output, afterwards it is cut into info records and handed to Logger::Write.
 */
#include "zxlog/plainlog.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "zxlog/logger.h"

namespace zxlog {
namespace {

std::atomic<Logger*> target{nullptr};

void record(Logger& logger, std::string_view message) {
  Record r;
  r.level = Level::kInfo;
  r.message = std::string(message);
  logger.Write(std::move(r));
}

}  // namespace

// The release store pairs with the acquire loads, so a thread that sees the pointer also sees what
// was written to the logger before.
void RedirectPlainLines(Logger* logger) { target.store(logger, std::memory_order_release); }

void PlainLine(std::string_view line) {
  Logger* logger = target.load(std::memory_order_acquire);
  if (logger == nullptr) {
    std::string out(line);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    (void)WriteFd(STDOUT_FILENO, out);
    return;
  }
  if (!logger->Enabled(Level::kInfo)) return;
  // The line's own end, then one record per line inside it.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // "a\r\n\nb\n" gives three records: "a", "" and "b".
  while (true) {
    auto nl = line.find('\n');
    std::string_view piece = line.substr(0, nl);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // The chunk loop runs zero times for an empty piece.
    if (piece.empty()) record(*logger, piece);
    for (std::size_t at = 0; at < piece.size(); at += kPlainChunk) {
      record(*logger, piece.substr(at, kPlainChunk));
    }
    if (nl == std::string_view::npos) break;
    line.remove_prefix(nl + 1);
  }
}

void PlainFatal(std::string_view line) {
  PlainLine(line);
  EndProcess(1, target.load(std::memory_order_acquire));
}

}  // namespace zxlog
