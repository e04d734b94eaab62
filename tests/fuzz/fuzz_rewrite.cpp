// The rewrite step of the forwarding client: the bid-list and winner shapes,
// the date of a bid list (TimeHandle), the parameters line and the query
// escaping of the rewritten bid-list query.
// Input: path, NUL, raw query, NUL, the route's server URL.
//
// Special requests print their parameters line to standard output; run with
// -close_fd_mask=1 to keep the log readable.

#include <ctime>

#include <cstdio>
#include <string>

#include <boost/url/parse.hpp>

#include "core/proxy/proxyClient/rewrite.h"
#include "fuzz_input.h"
#include "platform/http/request.h"

namespace http = platform::http;

namespace {

constexpr std::int64_t kYearOne = -62135596800;     // 0001-01-01T00:00:00Z
constexpr std::int64_t kYear10000 = 253402300800;   // 10000-01-01T00:00:00Z

// The yyyy-mm-dd day of a Unix time, as the C library works it out.
std::string dayOf(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

void checkDate(std::string_view date) {
  const auto [start, end] = proxyClient::TimeHandle(date);
  fuzz::Check(end - start == 86399, "a day lasts 86399 seconds after its start");
  fuzz::Check(start % 86400 == 0, "a day starts at midnight");
  fuzz::Check(start >= kYearOne - 86400 * 366 && start < kYear10000, "a day lies within four-digit years");
  fuzz::Check(start == kYearOne || dayOf(start) == date, "a day read is the day written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [path, rawQuery, targetText] = fuzz::Split<3>(data, size);

  checkDate(path.size() == 10 ? path : http::QueryValue(rawQuery, "date"));

  const std::string escaped = proxyClient::QueryEscape(rawQuery);
  fuzz::Check(http::PercentDecode(escaped, true) == std::string(rawQuery), "an escaped value reads back");
  fuzz::Check(escaped.find_first_of("&=#?; ") == std::string::npos, "an escaped value stays one value");

  const std::string line = proxyClient::ParamsLine(rawQuery, path);
  fuzz::Check(line.find_first_of("\r\n") == std::string::npos, "the parameters line stays one line");

  auto parsed = boost::urls::parse_uri(targetText);
  const boost::urls::url_view target = parsed ? *parsed : boost::urls::url_view("http://10.1.2.3:9000/base");
  static const proxyClient::AddressTable addresses = {
      {"north", zxbase::Value{std::string("n&1 x")}}, {"south", zxbase::Value{std::int64_t{7}}}};

  proxyClient::Outgoing out{.method = "GET", .path = std::string(path), .rawQuery = std::string(rawQuery)};
  proxyClient::Rewrite(out, target, addresses);
  fuzz::Check(out.scheme == target.scheme() && out.host == target.host_address(), "the target's host is used");
  if (out.method == "GET") {
    fuzz::Check(out.path == path && out.rawQuery == rawQuery, "an ordinary request keeps its path and query");
    return 0;
  }
  fuzz::Check(out.path == target.path(), "a special request goes to the target's path");
  if (out.rawQuery == rawQuery) return 0;  // winner: the query is kept
  // A bid list: its own query, each value read back as written.
  const std::string page = http::QueryValue(rawQuery, "page");
  fuzz::Check(http::QueryValue(out.rawQuery, "page") == page, "the page is passed on");
  const auto [start, end] = proxyClient::TimeHandle(http::QueryValue(rawQuery, "date"));
  fuzz::Check(http::QueryValue(out.rawQuery, "startTime") == std::to_string(start) &&
                  http::QueryValue(out.rawQuery, "endTime") == std::to_string(end),
              "the bid list's day is its date's");
  const std::string last = std::string(path.substr(path.rfind('/') + 1));
  const std::string business = http::QueryValue(out.rawQuery, "business");
  fuzz::Check(business == (last == "north" ? "n&1 x" : last == "south" ? "7" : ""), "the business is the path's");
  return 0;
}
