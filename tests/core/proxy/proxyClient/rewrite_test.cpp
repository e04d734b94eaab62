/*
 * Checks, mostly with tables of cases, how a caller's request is turned into the one sent to a
 * backend. The helpers that compute a day's time range, escape text and format the printed
 * parameters are tested on their own first, then through Rewrite, which changes an Outgoing in
 * place. Scheme, host and port come from the target URL for each request, while method, path and
 * query change just for certain caller paths. Those special requests also print to stdout, so two
 * tests capture it around the call.
 */
#include "core/proxy/proxyClient/rewrite.h"

#include <gtest/gtest.h>

namespace {

using proxyClient::Outgoing;

// Fields not set here keep their defaults, which is enough for tests that look at what Rewrite
// fills in.
Outgoing Req(std::string method, std::string path, std::string query = "") {
  Outgoing out;
  out.method = std::move(method);
  out.path = std::move(path);
  out.rawQuery = std::move(query);
  return out;
}

TEST(TimeHandle, Dates) {
  struct Case {
    std::string text;
    std::int64_t start;
  };
  // Start of the range returned for text that is no valid date. The valid date 0001-01-01 gives
  // the same number, so a result alone can't tell the two apart.
  constexpr std::int64_t kZero = -62135596800;  // 0001-01-01
  const std::vector<Case> cases = {
      {"2024-01-05", 1704412800},
      {"1970-01-01", 0},
      {"1969-12-31", -86400},
      {"2024-02-29", 1709164800},  // leap day
      {"2000-02-29", 951782400},   // leap century
      {"9999-12-31", 253402214400},
      {"0001-01-01", kZero},
      {"2024-02-30", kZero},
      {"2023-02-29", kZero},
      {"1900-02-29", kZero},
      {"2024-13-01", kZero},
      {"2024-00-10", kZero},
      {"2024-04-31", kZero},
      {"2024-1-05", kZero},
      {"2024-01-05 ", kZero},
      {" 2024-01-05", kZero},
      {"2024/01/05", kZero},
      {"+024-01-05", kZero},
      {"", kZero},
  };
  for (const auto& c : cases) {
    auto [start, end] = proxyClient::TimeHandle(c.text);
    EXPECT_EQ(start, c.start) << c.text;
    // The end is the day's last second, not the next midnight: 1704412800 + 86399 = 1704499199 for
    // 2024-01-05.
    EXPECT_EQ(end, c.start + 86399) << c.text;
  }
  EXPECT_EQ(proxyClient::TimeHandle("nope").second, -62135510401);
}

TEST(Rewrite, Escaping) {
  // In a query a space becomes "+", and "é" is escaped byte by byte as its two UTF-8 bytes,
  // %C3%A9.
  EXPECT_EQ(proxyClient::QueryEscape("a b&c=d/é~-._Z9"), "a+b%26c%3Dd%2F%C3%A9~-._Z9");
  // In a path a space becomes %20 and slashes stay, while "?", "#" and "%" are escaped because
  // they would otherwise end the path or start an escape.
  EXPECT_EQ(proxyClient::EscapePath("/a b/c?d#e%f\r\n/é/;,=:@!$'()*+&"),
            "/a%20b/c%3Fd%23e%25f%0D%0A/%C3%A9/;,=:@!$'()*+&");
}

TEST(Rewrite, ParamsLine) {
  struct Case {
    std::string query;
    std::string want;
  };
  // Keys come out sorted but a key's values keep their order of arrival, so b=2&a=1&b=1 gives
  // a:[1] b:[2 1]. Decoded control characters are printed as escapes, and a pair containing ";" is
  // dropped.
  const std::vector<Case> cases = {
      {"", "map[] /t"},
      {"date=2024-01-05&page=3", "map[date:[2024-01-05] page:[3]] /t"},
      {"b=2&a=1&b=1", "map[a:[1] b:[2 1]] /t"},
      {"x=%ZZ&y=a+b&&z", "map[y:[a b] z:[]] /t"},  // undecodable pair skipped
      {"k=a%0Ab%0D%09%01%7F", "map[k:[a\\nb\\r\\t\\x01\\x7f]] /t"},
      {"a;b=1&c=2", "map[c:[2]] /t"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyClient::ParamsLine(c.query, "/t"), c.want) << c.query;
}

TEST(Rewrite, Shapes) {
  // One value is a string with characters that need query escaping, the other an integer that must
  // come out as decimal text.
  const proxyClient::AddressTable addresses = {
      {"north", zxbase::Value(std::string("B&x=1 y"))},
      {"south", zxbase::Value(std::int64_t{42})},
  };
  struct Case {
    std::string method, path, query;
    std::string wantMethod, wantPath, wantQuery;
  };
  // A getAllbid path gets a newly built query in a fixed order, with an empty value for a missing
  // page or an unknown business. In /getAllbid/south/x the last segment is "x", which is not in
  // the table, so business is empty although "south" is. A getWinner path keeps its query as it
  // came, but when both names occur the getAllbid form is used.
  const std::vector<Case> cases = {
      {"POST", "/api/x", "appid=A&b=2", "POST", "/api/x", "appid=A&b=2"},
      {"GET", "/getAllbid", "q=1", "GET", "/getAllbid", "q=1"},  // no piece after the slash
      {"GET", "/GETALLBID/north", "", "GET", "/GETALLBID/north", ""},  // case matters
      {"GET", "/open/getAllbid/north", "date=2024-01-05&page=3", "POST", "/base",
       "startTime=1704412800&page=3&business=B%26x%3D1+y&endTime=1704499199"},
      {"GET", "/getAllbid/south/x", "page=a%26b", "POST", "/base",
       "startTime=-62135596800&page=a%26b&business=&endTime=-62135510401"},
      {"GET", "/v/getAllbid/south", "date=2024-02-30", "POST", "/base",
       "startTime=-62135596800&page=&business=42&endTime=-62135510401"},
      {"GET", "/x/getWinner", "date=2024-01-05", "POST", "/base", "date=2024-01-05"},
      {"GET", "/x/getWinnerList/y", "a=1", "POST", "/base", "a=1"},
      {"GET", "/x/getAllbid/getWinner", "", "POST", "/base",
       "startTime=-62135596800&page=&business=&endTime=-62135510401"},
  };
  const boost::urls::url_view target("https://10.1.2.3:9000/base");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Outgoing out{.method = c.method, .scheme = "http", .host = "gw", .port = "", .path = c.path,
                 .rawQuery = c.query, .headers = {}, .hostHeader = "gw.example"};
    out.headers.Add("X-A", "1");
    proxyClient::Rewrite(out, target, addresses);
    EXPECT_EQ(out.method, c.wantMethod);
    EXPECT_EQ(out.path, c.wantPath);
    EXPECT_EQ(out.rawQuery, c.wantQuery);
    EXPECT_EQ(out.scheme, "https");
    EXPECT_EQ(out.host, "10.1.2.3");
    EXPECT_EQ(out.port, "9000");
    // The caller's Host value survives although the connection goes to the target's host.
    EXPECT_EQ(out.hostHeader, "gw.example");
    EXPECT_EQ(out.headers.Get("X-A"), "1");
  }
}

// The business is looked up by the caller's last segment whatever the
// target's path: one shorter than the caller's, one that overwrites the
// segment's bytes in place, one that needs a new buffer.
TEST(Rewrite, BusinessFollowsTheCallersPathWhateverTheTargetPath) {
  const proxyClient::AddressTable addresses = {{"north", zxbase::Value(std::string("N1"))}};
  for (const char* target : {"http://10.1.2.3:9000/b", "http://10.1.2.3:9000/bids/for/all/x",
                             "http://10.1.2.3:9000/a/much/longer/path/for/the/bid/list/backend"}) {
    Outgoing out = Req("GET", "/open/getAllbid/north", "page=3");
    testing::internal::CaptureStdout();
    proxyClient::Rewrite(out, boost::urls::url_view(target), addresses);
    (void)testing::internal::GetCapturedStdout();
    // Reads the value back out of the new query, so the check doesn't depend on the order of the
    // other parameters.
    EXPECT_EQ(platform::http::QueryValue(out.rawQuery, "business"), "N1") << target;
  }
}

TEST(Rewrite, PrintsOneLinePerSpecialRequest) {
  // Sends the keys in unsorted order and a date with an encoded newline, which must not split the
  // printed line in two.
  Outgoing out = Req("GET", "/open/getAllbid/north", "page=3&date=x%0Ay");
  testing::internal::CaptureStdout();
  proxyClient::Rewrite(out, boost::urls::url_view("http://h/base/p"), {});
  // Runs inside the same capture, so anything printed for an ordinary path would make the
  // comparison below fail.
  Outgoing plain = Req("GET", "/plain");
  proxyClient::Rewrite(plain, boost::urls::url_view("http://h/base/p"), {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "map[date:[x\\ny] page:[3]] /base/p\n");
}

TEST(Rewrite, TargetHosts) {
  struct Case {
    std::string url, scheme, host, port;
  };
  // A URL without a port leaves the port empty instead of filling in 443, and an IPv6 host loses
  // its brackets. "localhost:8080" parses as scheme "localhost" followed by a path, so it yields
  // no host or port.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/x", "http", "127.0.0.1", "8080"},
      {"https://example.com", "https", "example.com", ""},
      {"http://[::1]:9/", "http", "::1", "9"},
      {"localhost:8080", "localhost", "", ""},
  };
  for (const auto& c : cases) {
    Outgoing out = Req("GET", "/a");
    proxyClient::Rewrite(out, boost::urls::url_view(c.url), {});
    EXPECT_EQ(out.scheme, c.scheme) << c.url;
    EXPECT_EQ(out.host, c.host) << c.url;
    EXPECT_EQ(out.port, c.port) << c.url;
    // The target's own path, such as /x, is not used for an ordinary request.
    EXPECT_EQ(out.path, "/a");
  }
}

}  // namespace
