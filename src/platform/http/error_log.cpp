/*
 * Gathers an error's code, message, detail and stack, then appends time, request, duration and
 * error fields in a fixed order to one string that the helpers grow in place. Escaping copies
 * plain runs whole and rewrites just the bytes between them. The one state kept between calls is
 * the text of the last formatted second, held per thread, so it needs no lock.
 */
#include "platform/http/error_log.h"

#include <charconv>
#include <ctime>

#include "platform/errors/errors.h"

namespace platform::http {
namespace {

// Bytes from 0x80 up count as plain, so UTF-8 text stays readable in the log.
bool plainByte(unsigned char c) { return c >= 0x20 && c != 0x7f && c != '"' && c != '\\'; }

// Appends `s` with control bytes, quote and backslash escaped.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!s.empty()) {
    std::size_t run = 0;
    while (run < s.size() && plainByte(static_cast<unsigned char>(s[run]))) ++run;
    // For "ab", a line feed and "cd", the first pass copies "ab", writes the line feed as two
    // characters and goes on with "cd".
    out.append(s.data(), run);
    if (run == s.size()) return;
    auto c = static_cast<unsigned char>(s[run]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\x";
        // High digit first: byte 0x1b gives 1 and then b, so \x1b.
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
    }
    // run is below s.size() here, so run + 1 stays within the view and drops the escaped byte too.
    s.remove_prefix(run + 1);
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  appendEscaped(out, s);
  out.push_back('"');
}

template <class Number>
void appendNumber(std::string& out, Number n) {
  // Holds any 64-bit integer in decimal, at most 20 characters; to_chars writes no terminating
  // zero, so its end pointer sets the length.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

// Local time as yyyy-mm-dd hh:mm:ss.mmm; the seconds' text is made once per
// second and thread.
void appendLocalTime(std::string& out) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char second[24];
  thread_local std::size_t secondLen = 0;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != cachedSecond) {
    std::tm tm{};
    localtime_r(&t, &tm);
    secondLen = std::strftime(second, sizeof second, "%Y-%m-%d %H:%M:%S", &tm);
    cachedSecond = t;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  out.append(second, secondLen);
  // Pads to three digits: 7 ms gives ".007".
  const char millis[] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                         static_cast<char>('0' + ms % 10)};
  out.append(millis, sizeof millis);
}

}  // namespace

std::string ErrorLogLine(Request& r, std::chrono::steady_clock::duration took) {
  const platform::errors::CodeRecord rec = platform::errors::CodeOf(r.Error());
  const std::string stack = r.Error()->Stack();
  std::string line;
  // Room for the other fields, the stack and a sixteenth more for its indents and escapes; longer
  // text merely makes the string grow.
  line.reserve(512 + stack.size() + stack.size() / 16);
  appendLocalTime(line);
  line += " [ERRO] {";
  line += r.TraceId();
  line += "} ";
  appendNumber(line, r.Status());
  line += " \"";
  appendEscaped(line, r.Method());
  line += ' ';
  appendEscaped(line, r.Scheme());
  line += ' ';
  appendEscaped(line, r.Host());
  line += ' ';
  appendEscaped(line, r.Target());
  line += r.Version() >= 11 ? " HTTP/1.1\" " : " HTTP/1.0\" ";
  char seconds[32];
  // Seconds with three decimals: 2140 microseconds become 0.002.
  line.append(seconds, std::to_chars(seconds, seconds + sizeof seconds, std::chrono::duration<double>(took).count(),
                                     std::chars_format::fixed, 3).ptr);
  line += ", ";
  appendEscaped(line, r.ClientAddress());
  line += ", ";
  appendQuoted(line, r.HeaderValue("Referer"));
  line += ", ";
  appendQuoted(line, r.HeaderValue("User-Agent"));
  line += ", ";
  appendNumber(line, rec.code);
  line += ", ";
  appendQuoted(line, rec.message);
  line += ", ";
  if (rec.detail) {
    appendQuoted(line, *rec.detail);
  } else {
    // Unquoted, so a missing detail differs from one whose text is "nil".
    line += "nil";
  }
  if (!stack.empty()) {
    line += "\nStack:";
    std::string_view rest = stack;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      line += "\n  ";
      // Stack lines are escaped one by one, because the escaper would turn the line feeds between
      // them into text; after the last one nl is npos and substr takes the rest.
      appendEscaped(line, rest.substr(0, nl));
      // A final line feed leaves rest empty and ends the loop, so it adds no blank line.
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
  }
  return line;
}

}  // namespace platform::http
