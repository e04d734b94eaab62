/*
 * Redirects an outgoing request to a backend and reshapes two kinds of request on the way. Rewrite
 * searches the path for the bid-list and winner patterns. For a match it prints the decoded
 * parameters, then switches to POST on the target's path, and a bid list also gets a query built
 * from the old one and the address table. Every request, matched or not, ends with the target's
 * scheme, host and port, while its headers and hostHeader stay untouched.
 */
#include "core/proxy/proxyClient/rewrite.h"

#include <cstdio>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <re2/re2.h>


namespace proxyClient {
namespace {

const RE2& bidListPattern() {
  static const RE2 re(".*/getAllbid/(.*)");
  return re;
}

const RE2& winnerPattern() {
  static const RE2 re(".*/getWinner");
  return re;
}

// Writes a parameter text with control characters escaped, so that a printed
// line stays one line whatever the caller sent.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year, and January and
  // February belong to the year before. For 2024-01-05, y becomes 2023, era 5, yoe 23, doy 310 and
  // doe 8710, which gives day 19727.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 has y = -1, which must land in era -1
  // with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Has no overflow check, so callers pass short fields. On failure `out` may hold a partial number.
bool readDigits(std::string_view s, unsigned& out) {
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> TimeHandle(std::string_view date) {
  unsigned y = 1, m = 1, d = 1;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned ty, tm, td;
  // The order matters: the length is checked before the indexing, and the month range before kDays
  // is read. y, m and d change only once the whole date is valid.
  if (date.size() == 10 && date[4] == '-' && date[7] == '-' && readDigits(date.substr(0, 4), ty) &&
      readDigits(date.substr(5, 2), tm) && readDigits(date.substr(8, 2), td) && tm >= 1 && tm <= 12 &&
      td >= 1 && td <= kDays[tm - 1] + (tm == 2 && isLeap(ty) ? 1 : 0)) {
    y = ty;
    m = tm;
    d = td;
  }
  const std::int64_t start = daysFromCivil(y, m, d) * 86400;
  return {start, start + 86399};
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  return boost::urls::encode(path, boost::urls::pchars + '/');
}

std::string ParamsLine(std::string_view rawQuery, std::string_view targetPath) {
  std::map<std::string, std::vector<std::string>> params;
  platform::http::ForEachQueryPair(rawQuery, [&](std::string& name, std::string& value) {
    // Repeated names gather under one entry, so a=1&b=2&a=3 prints as map[a:[1 3] b:[2]].
    params[std::move(name)].push_back(std::move(value));
    return true;
  });
  std::string line = "map[";
  bool firstName = true;
  for (const auto& [name, values] : params) {
    if (!firstName) line += ' ';
    firstName = false;
    appendEscaped(line, name);
    line += ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) line += ' ';
      appendEscaped(line, values[i]);
    }
    line += ']';
  }
  line += "] ";
  appendEscaped(line, targetPath);
  return line;
}

void Rewrite(Outgoing& out, const boost::urls::url_view& target, const AddressTable& addresses) {
  // The match is not anchored at the end: /getAllbid/north/x also counts as a bid list, with "x"
  // as its last segment.
  const bool bidList = RE2::PartialMatch(out.path, bidListPattern());
  if (bidList || RE2::PartialMatch(out.path, winnerPattern())) {
    const std::string last = out.path.substr(out.path.rfind('/') + 1);  // out.path is replaced below
    const auto [start, end] = TimeHandle(platform::http::QueryValue(out.rawQuery, "date"));
    const std::string targetPath = target.path();
    const std::string line = ParamsLine(out.rawQuery, targetPath) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);  // one call: concurrent lines stay whole
    std::fflush(stdout);
    out.path = targetPath;
    out.method = "POST";
    if (bidList) {
      auto it = addresses.find(last);
      const std::string business = it == addresses.end() ? std::string() : zxbase::ToText(it->second);
      // The right side is complete before the assignment, so "page" still comes from the caller's
      // query. A segment absent from the table sends an empty business.
      out.rawQuery = "startTime=" + std::to_string(start) +
                     "&page=" + QueryEscape(platform::http::QueryValue(out.rawQuery, "page")) +
                     "&business=" + QueryEscape(business) + "&endTime=" + std::to_string(end);
    }
  }
  out.scheme = target.scheme();
  out.host = target.host_address();
  out.port = target.port();
}

}  // namespace proxyClient
