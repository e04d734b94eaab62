// The server's error-log line on its own: its layout, the escaping of caller
// texts, and the stack section.
#include "platform/http/error_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/errors/errors.h"

namespace http = platform::http;
namespace errors = platform::errors;
using namespace std::chrono_literals;

namespace {

// A coded error as an application makes one: its message also as the wrapped text.
errors::ErrorPtr coded(std::int64_t code, const std::string& message, const std::string& detail) {
  return errors::NewCodedError({code, message, detail}, "", errors::NewError(message));
}

http::Request::Head head(std::string target, unsigned version,
                         std::vector<std::pair<std::string, std::string>> headers) {
  http::Request::Head h;
  h.method = "GET";
  h.target = std::move(target);
  h.path = "/";
  h.version = version;
  h.host = "gw.test";
  h.remoteAddr = "10.0.0.1:5";
  for (auto& [k, v] : headers) h.headers.Add(k, v);
  return h;
}

// The line up to the stack section, and the stack section.
std::pair<std::string, std::string> split(const std::string& line) {
  std::size_t at = line.find("\nStack:");
  return at == std::string::npos ? std::pair{line, std::string()} : std::pair{line.substr(0, at), line.substr(at)};
}

TEST(ErrorLogLine, LayoutAndEscapedCallerTexts) {
  struct Case {
    const char* name;
    http::Request::Head head;
    errors::ErrorPtr error;
    std::chrono::steady_clock::duration took;
    const char* after;  // everything after the time, trace id and status
  };
  const Case cases[] = {
      {"coded, HTTP/1.1", head("/a?appid=x", 11, {{"Referer", "r"}, {"User-Agent", "ua"}}),
       coded(1005, "缺少参数：%s", "appid"), 1234567us,
       R"("GET http gw.test /a?appid=x HTTP/1.1" 1.235, 10.0.0.1, "r", "ua", 1005, "缺少参数：%s", "appid")"},
      {"caller texts that could end the line or fake a field",
       head("/a\x01", 10, {{"Referer", "x\"y\\z"}, {"User-Agent", "a\tb\r\nc\x7f"}}),
       coded(1004, "请求地址不存在", "未找到请求地址/a\n"), 0us,
       "\"GET http gw.test /a\\x01 HTTP/1.0\" 0.000, 10.0.0.1, \"x\\\"y\\\\z\", "
       "\"a\\tb\\r\\nc\\x7f\", 1004, "
       "\"请求地址不存在\", \"未找到请求地址/a\\n\""},
      {"no code, no detail", head("/", 11, {}), errors::NewError("plain"), 999us,
       R"("GET http gw.test / HTTP/1.1" 0.001, 10.0.0.1, "", "", -1, "", nil)"},
  };
  const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[ERRO\] \{\} 200 )");
  for (const auto& c : cases) {
    http::Request r(c.head, nullptr, nullptr, 0);
    r.SetStatus(200);
    r.SetError(c.error);
    auto [first, stack] = split(http::ErrorLogLine(r, c.took));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, prefix)) << c.name << ": " << first;
    EXPECT_EQ(first.substr(m.length()), c.after) << c.name;
  }
}

TEST(ErrorLogLine, StackSectionShowsEachFrameIndented) {
  errors::ErrorPtr err = coded(1001, "无效的签名", "");
  http::Request r(head("/", 11, {}), nullptr, nullptr, 0);
  r.SetError(err);
  const std::string frames = err->Stack();
  ASSERT_FALSE(frames.empty());
  std::string want = "\nStack:";
  std::size_t start = 0;
  for (std::size_t nl; (nl = frames.find('\n', start)) != std::string::npos; start = nl + 1) {
    want += "\n  " + frames.substr(start, nl - start);
  }
  EXPECT_EQ(split(http::ErrorLogLine(r, 0us)).second, want);
  // A plain error has no stack, and no section.
  r.SetError(errors::NewError("plain"));
  EXPECT_EQ(split(http::ErrorLogLine(r, 0us)).second, "");
}

}  // namespace
