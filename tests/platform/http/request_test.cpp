// The request record on its own: query and header look-ups, the client
// address rule, JSON encoding, path normalisation and dot-segment resolution,
// and the next-step algorithm.
#include "platform/http/request.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace http = platform::http;
namespace asio = boost::asio;
using asio::awaitable;

namespace {

http::Request::Head headWith(std::vector<std::pair<std::string, std::string>> headers, std::string remote = "") {
  http::Request::Head head;
  head.method = "GET";
  head.path = "/";
  head.remoteAddr = std::move(remote);
  for (auto& [k, v] : headers) head.headers.Add(k, v);
  return head;
}

// Runs a coroutine to its end on a private io_context.
void runCoroutine(std::function<awaitable<void>()> body) {
  asio::io_context ioc;
  std::exception_ptr failure;
  // An exception leaving the coroutine is handed to this completion handler and does not come out
  // of run() by itself. It is kept and rethrown once run() has returned for lack of work, so that
  // the test fails instead of passing silently. The body is held by value until then, because a
  // coroutine lambda reads its captures from the closure object.
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

TEST(QueryValue, FirstDecodedValueOfName) {
  struct Case {
    const char* query;
    const char* name;
    const char* want;
  };
  // A name that is absent and a name without a value both give an empty string. In the third row
  // the plus sign and %20 each become a space, so a+b%20c reads as "a b c".
  const Case cases[] = {
      {"appid=abc&x=1", "appid", "abc"},
      {"appid=a&appid=b", "appid", "a"},
      {"q=a+b%20c", "q", "a b c"},
      {"q=%zz&q=ok", "q", "ok"},        // undecodable pair skipped
      {"q%zz=1&q=2", "q", "2"},         // undecodable key skipped
      {"q=a;b&q=c", "q", "c"},          // pairs containing ";" skipped
      {"q", "q", ""},
      {"q=", "q", ""},
      {"", "q", ""},
      {"a%3Db=1", "a=b", "1"},          // name decoded before comparing
      {"x=%E4%BD%A0", "x", "\xe4\xbd\xa0"},
      {"&&q=1&", "q", "1"},
      {"Q=1", "q", ""},                 // names are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(http::QueryValue(c.query, c.name), c.want) << c.query;
}

TEST(HeaderMap, CaseInsensitiveMultiValued) {
  http::HeaderMap h;
  h.Add("X-Thing", "1");
  h.Add("x-thing", "2");
  h.Add("Other", "o");
  EXPECT_EQ(h.Get("X-THING"), "1");
  EXPECT_EQ(h.Values("x-Thing"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.Get("missing"), "");
  h.Set("X-Thing", "3");
  EXPECT_EQ(h.Values("x-thing"), (std::vector<std::string_view>{"3"}));
  h.Remove("OTHER");
  EXPECT_FALSE(h.Has("Other"));
  EXPECT_EQ(h.Entries().size(), 1u);
}

TEST(ClientAddress, RuleOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* remote;
    const char* want;
  };
  // Headers win over the connection's address, and the rule fixes their order, not the request:
  // HTTP_CLIENT_IP beats an X-Real-IP that was added before it. A first list item that is empty or
  // says unknown sends the look-up on to the next header, so ",x" falls through to
  // Proxy-Client-IP.
  const Case cases[] = {
      {{{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}, "9.9.9.9:1", "1.1.1.1"},
      {{{"X-Forwarded-For", " 1.1.1.1 ,x"}}, "9.9.9.9:1", " 1.1.1.1 "},  // not trimmed
      {{{"X-Forwarded-For", "UnKnown"}, {"X-Real-IP", "3.3.3.3"}}, "9.9.9.9:1", "3.3.3.3"},
      {{{"X-Forwarded-For", ",x"}, {"Proxy-Client-IP", "4.4.4.4"}}, "9.9.9.9:1", "4.4.4.4"},
      {{{"X-Real-IP", "5.5.5.5"}, {"HTTP_CLIENT_IP", "6.6.6.6"}}, "9.9.9.9:1", "6.6.6.6"},
      {{{"WL-Proxy-Client-IP", "7.7.7.7"}, {"HTTP_X_FORWARDED_FOR", "8.8.8.8"}}, "9.9.9.9:1", "7.7.7.7"},
      {{}, "10.0.0.1:5555", "10.0.0.1"},
      {{}, "[::1]:5555", "::1"},
      {{}, "host:port", "host:port"},  // port not all digits: as it stands
      {{}, "nohost", "nohost"},
  };
  for (const auto& c : cases) {
    http::Request r(headWith(c.headers, c.remote), nullptr, nullptr, 0);
    EXPECT_EQ(r.ClientAddress(), c.want) << c.remote;
  }
}

TEST(ClientAddress, WorkedOutOnceThenReused) {
  http::Request r(headWith({}, "10.0.0.1:5"), nullptr, nullptr, 0);
  // ClientAddress returns a reference, so equal addresses show that the second call hands out the
  // stored string; comparing the texts would also pass if it were worked out again.
  const std::string* first = &r.ClientAddress();
  EXPECT_EQ(first, &r.ClientAddress());
}

TEST(EncodeJson, SortedCompactEscaped) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Keys are ordered by byte value, which puts "C" before "a". The numbers in the last row mark
  // the edges of the notation: 0.000001 stays decimal while 1e-7 keeps its exponent, and 1E400,
  // too large for a double, comes out as null because JSON has no infinity.
  const Case cases[] = {
      {R"({"b":1,"a":"x","C":true})", R"({"C":true,"a":"x","b":1})"},
      {R"({"m":"<a & b>"})", R"({"m":"\u003ca \u0026 b\u003e"})"},
      {R"({"m":"缺少参数：%s"})", R"({"m":"缺少参数：%s"})"},
      {R"({"m":"a\"b\\c\nd\u0001"})", R"({"m":"a\"b\\c\nd\u0001"})"},
      {R"([{"z":null,"y":[1,2.5]},-3])", R"([{"y":[1,2.5],"z":null},-3])"},
      {R"({})", R"({})"},
      {R"([1e21,1e-7,0.000001,-0.0,123456789.125,1E400])", R"([1e+21,1e-7,0.000001,-0,123456789.125,null])"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::EncodeJson(boost::json::parse(c.json)), c.want) << c.json;
}

TEST(NormalisePath, TrailingSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"}, {"//", "/"}, {"/a/b/", "/a/b"}, {"/a//", "/a"}, {"", "/"}, {"/a/b", "/a/b"}, {"a/", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::NormalisePath(in), want) << in;
}

TEST(RemoveDotSegments, ResolvesDotsWithoutClimbingAboveRoot) {
  // In the first row "." removes nothing, the first ".." takes c away and the second takes b,
  // which leaves /a/g. A trailing ".." keeps the slash before it, so /a/b/.. gives /a/ and a
  // caller who wants /a has to run NormalisePath on the result.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c/./../../g", "/a/g"},  // the worked example of RFC 3986, 5.2.4
      {"mid/content=5/../6", "mid/6"},
      {"/api/v1.0/data/../../../internal/admin", "/internal/admin"},
      {"/api/v1.0/data/../../internal/admin", "/api/internal/admin"},
      {"/../x", "/x"},                // cannot climb above the root
      {"/../../..", "/"},
      {"/..", "/"},
      {"/.", "/"},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},             // trailing ".." leaves the "/"
      {"/a/b/.", "/a/b/"},
      {"/a/./b/./c", "/a/b/c"},
      {"/a//../b", "/a/b"},           // the empty segment is the one removed
      {"../a", "a"},
      {"./a", "a"},
      {".", ""},
      {"..", ""},
      {"/a/.../b", "/a/.../b"},       // not dot segments: kept
      {"/a/..b/.c/b..", "/a/..b/.c/b.."},
      {"/v1.0/x.json", "/v1.0/x.json"},
      {"/", "/"},
      {"", ""},
      {"//", "//"},
      {"*", "*"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::RemoveDotSegments(in), want) << in;
}

TEST(PercentDecode, PlusOnlyInForms) {
  EXPECT_EQ(http::PercentDecode("/a+b%2F", false), "/a+b/");
  EXPECT_EQ(http::PercentDecode("a+b", true), "a b");
  // A cut-off or non-hexadecimal escape makes the whole decode fail with an empty optional; no
  // partly decoded text is returned.
  EXPECT_FALSE(http::PercentDecode("%2", false).has_value());
  EXPECT_FALSE(http::PercentDecode("%g0", true).has_value());
}

// The next-step algorithm, driven without a connection.
TEST(Next, StatusAndChainRules) {
  // Each middleware logs its name on the way in and the name with a slash on the way out, so the
  // trail shows both which steps ran and how they were nested.
  std::vector<std::string> trail;
  auto mw = [&](std::string name, bool callsNext) -> http::Step {
    return [&trail, name, callsNext](http::Request& r) -> awaitable<void> {
      trail.push_back(name);
      if (callsNext) co_await r.Next();
      trail.push_back("/" + name);
    };
  };
  http::Step handler = [&](http::Request&) -> awaitable<void> {
    trail.push_back("handler");
    co_return;
  };
  struct Case {
    std::vector<http::Step> chain;
    bool hasHandler;
    int wantStatus;
    std::vector<std::string> wantTrail;
  };
  std::vector<Case> cases;
  cases.push_back({{mw("a", true), mw("b", true), handler}, true, 200, {"a", "b", "handler", "/b", "/a"}});
  cases.push_back({{mw("a", true), mw("b", true)}, false, 404, {"a", "b", "/b", "/a"}});
  // a middleware that ends the chain leaves status alone, and nothing after it runs
  cases.push_back({{mw("a", true), mw("b", false), handler}, true, 0, {"a", "b", "/b", "/a"}});
  // the last step of a handler-less chain not calling next: the next step that ran it sets 404
  cases.push_back({{mw("a", true), mw("b", false)}, false, 404, {"a", "b", "/b", "/a"}});
  for (auto& c : cases) {
    trail.clear();
    // The last argument is the handler's index in the chain; without a handler it is the chain's
    // length, which no step has. In the third case the index is 2 and b, at index 1, ends the
    // chain, so the handler is never reached and the status stays 0.
    http::Request r(headWith({}), nullptr, &c.chain, c.hasHandler ? c.chain.size() - 1 : c.chain.size());
    runCoroutine([&]() -> awaitable<void> { co_await r.Next(); });
    EXPECT_EQ(r.Status(), c.wantStatus);
    EXPECT_EQ(trail, c.wantTrail);
  }
}

TEST(Next, EscapedFailureBecomesInternalFailure) {
  bool outerCarriedOn = false;
  platform::errors::ErrorPtr coded = platform::errors::NewCodedError(
      {1007, "远端服务异常", ""}, "", platform::errors::NewError("远端服务异常"));
  struct Case {
    std::function<void()> raise;
    std::int64_t wantCode;
    std::string wantText;
  };
  // Next stores what escaped a step as the request's error. A standard exception lends its text, a
  // thrown int has none and is called an unknown failure, and a StepError passes on the error it
  // carries, so its own code survives in place of 68.
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, 68, "exception recovered: boom"},
      {[] { throw 42; }, 68, "exception recovered: unknown failure"},
      {[&] { throw http::StepError(coded); }, 1007, coded->Text()},
  };
  for (const auto& c : cases) {
    std::vector<http::Step> chain = {
        [&](http::Request& r) -> awaitable<void> {
          co_await r.Next();
          outerCarriedOn = true;
          r.Write("|after");
        },
        [&](http::Request& r) -> awaitable<void> {
          // The failure's text is appended to what the step had already written, and the outer
          // step then adds its part.
          r.Write("before|");
          c.raise();
          // Never reached, since raise throws in each case, but it makes this lambda a coroutine,
          // so the exception is raised when the step is resumed and not while it is being called.
          co_return;
        }};
    outerCarriedOn = false;
    http::Request r(headWith({}), nullptr, &chain, 1);
    runCoroutine([&]() -> awaitable<void> { co_await r.Next(); });
    EXPECT_TRUE(outerCarriedOn);
    EXPECT_EQ(r.Status(), 500);
    EXPECT_EQ(r.BodyBuffer(), "before|" + c.wantText + "|after");
    auto rec = platform::errors::CodeOf(r.Error());
    EXPECT_EQ(rec.code, c.wantCode);
    if (c.wantCode == 68) {
      EXPECT_EQ(rec.message, "Internal Panic");
      EXPECT_FALSE(rec.detail.has_value());
    } else {
      EXPECT_EQ(r.Error(), coded);
    }
  }
}

TEST(Request, ContextValuesAreTypedAndLatestWins) {
  http::Request r(headWith({}), nullptr, nullptr, 0);
  r.SetValue("k", std::make_shared<int>(1));
  r.SetValue("k", std::make_shared<int>(2));
  EXPECT_EQ(*r.Value<int>("k"), 2);
  // A value stored under the name but of another type reads like a missing one: null, no
  // exception.
  EXPECT_EQ(r.Value<std::string>("k"), nullptr);
  EXPECT_EQ(r.Value<int>("missing"), nullptr);
}

TEST(Request, ReplacedBodyIsReadOnce) {
  http::Request r(headWith({}), nullptr, nullptr, 0);
  r.ReplaceBody("abc");
  runCoroutine([&]() -> awaitable<void> {
    // The first read takes the replaced bytes out, so a step that needs the body twice has to keep
    // its own copy.
    http::Body first = co_await r.ReadBody();
    http::Body second = co_await r.ReadBody();
    EXPECT_EQ(first.bytes, "abc");
    EXPECT_TRUE(first.whole);
    EXPECT_EQ(second.bytes, "");
  });
}

TEST(Request, WriteSetsStatusAndJsonContentType) {
  http::Request r(headWith({}), nullptr, nullptr, 0);
  // Added in lower case to show that WriteJson replaces the existing type, whatever its spelling,
  // and does not add a second one.
  r.ReplyHeader().Add("content-type", "text/html");
  r.WriteJson(boost::json::object{{"error_code", 1005}});
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.ReplyHeader().Values("Content-Type"), (std::vector<std::string_view>{"application/json"}));
  EXPECT_EQ(r.BodyBuffer(), R"({"error_code":1005})");
}
