#pragma once
// The rewrite step that every forwarding proxy applies to its copy of the
// caller's request, and the date helper of the bid-list request.
//
// An ordinary request keeps its method, path and query and only changes the
// scheme and host it goes to. Two special shapes, found by searching the path
// for "/getAllbid/" (bid list) and "/getWinner" (winner), become a POST to the
// target's path; the bid list also gets a query of its own:
//
//   proxyClient::Outgoing out{.method = "GET", .path = "/open/getAllbid/north",
//                             .rawQuery = "date=2024-01-05&page=3"};
//   proxyClient::Rewrite(out, boost::urls::url_view("http://10.1.2.3:9000/base"), addresses);
//   // out: POST /base?startTime=1704412800&page=3&business=<addresses["north"]>&endTime=1704499199
//   //      to http 10.1.2.3 port 9000; "map[date:[2024-01-05] page:[3]] /base" printed
//
// Nothing here keeps state between calls; safe to call concurrently.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/url_view.hpp>

#include "platform/http/request.h"
#include "zxbase/common/value.h"

namespace proxyClient {

// The business value of a bid-list request, by the last segment of its path.
using AddressTable = std::map<std::string, zxbase::Value, std::less<>>;

// The request an attempt sends: a copy of the caller's, rewritten.
struct Outgoing {
  std::string method;
  std::string scheme;
  std::string host;  // where the connection goes: a name or an address (IPv6 without brackets)
  std::string port;  // empty: the scheme's default
  std::string path;  // percent-decoded
  std::string rawQuery;
  platform::http::HeaderMap headers;
  std::string hostHeader;  // the host the caller addressed
};

// Applies the rewrite step for `target` to `out`; prints the parameters line
// of a special request to standard output.
void Rewrite(Outgoing& out, const boost::urls::url_view& target, const AddressTable& addresses);

// The parameters line of a special request: the decoded query parameters as
// map[name:[value value] name:[value]] (names ascending, control characters
// escaped), one blank, then `targetPath`.
[[nodiscard]] std::string ParamsLine(std::string_view rawQuery, std::string_view targetPath);

// The start (00:00:00) and end (23:59:59) of a yyyy-mm-dd day in UTC as Unix
// seconds; 0001-01-01 for a text that is no such date.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> TimeHandle(std::string_view date);

// Percent-encodes a query value: letters, digits and "-._~" stay, a blank
// becomes "+", every other byte "%XX" (uppercase).
[[nodiscard]] std::string QueryEscape(std::string_view value);

// Percent-encodes a decoded path for the request line: "/", letters, digits,
// "-._~!$&'()*+,;=:@" stay, every other byte becomes "%XX", so that no
// decoded "?", "#", "%", blank or control character changes the request.
[[nodiscard]] std::string EscapePath(std::string_view path);

}  // namespace proxyClient
