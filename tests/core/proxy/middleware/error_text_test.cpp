/*
 * Checks the texts written for a failed request: the message for the caller, the longer one for
 * the stored row, the log line, and the row's parameter, header and time columns. Each function is
 * called directly with plain values. Only the time test depends on the process, as it changes the
 * TZ variable and must put it back.
 */
#include "core/proxy/middleware/error_text.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace middleware {
namespace {

using platform::errors::CodeRecord;

TEST(ErrorTextTest, ReplyAndRowMessages) {
  struct Case {
    CodeRecord record;
    std::string reply;
    // Where the message has "%s", the detail goes there in both texts. Otherwise the row adds "，"
    // and the detail, while the reply leaves it out. An empty detail adds nothing, but a missing
    // one still adds the "，".
    std::string row;
  } cases[] = {
      {{1005, "缺少参数：%s", "appid"}, "缺少参数：appid", "缺少参数：appid"},
      {{1006, "无效参数：%s", "appid"}, "无效参数：appid", "无效参数：appid"},
      {{1005, "缺少参数：%s", ""}, "缺少参数：", "缺少参数："},
      {{1001, "无效的签名", ""}, "无效的签名", "无效的签名"},
      {{1002, "余额不足", "35"}, "余额不足", "余额不足，35"},
      {{1004, "请求地址不存在", "未找到请求地址/x"}, "请求地址不存在", "请求地址不存在，未找到请求地址/x"},
      {{1007, "远端服务异常", "代理异常:http://127.0.0.1:1"}, "远端服务异常",
       "远端服务异常，代理异常:http://127.0.0.1:1"},
      {{1000, "代理服务异常", "boom"}, "代理服务异常", "代理服务异常，boom"},
      {{68, "Internal Panic", std::nullopt}, "Internal Panic", "Internal Panic，"},
      // a detail that itself holds "%s" is inserted unchanged
      {{1005, "缺少参数：%s", "%s%d"}, "缺少参数：%s%d", "缺少参数：%s%d"},
  };
  for (const auto& c : cases) {
    auto texts = ErrorMessages(c.record);
    EXPECT_EQ(texts.reply, c.reply) << c.record.code;
    EXPECT_EQ(texts.row, c.row) << c.record.code;
  }
}

// Here the "%s" stays in the message and the detail follows it. A missing detail is written as
// <nil>; an empty one leaves just the blank before it.
TEST(ErrorTextTest, LogLine) {
  EXPECT_EQ(ErrorLogLine("app", "/p", {1005, "缺少参数：%s", "sign"}), "app /p 1005 缺少参数：%s sign");
  EXPECT_EQ(ErrorLogLine("", "/p", {68, "Internal Panic", std::nullopt}), " /p 68 Internal Panic <nil>");
  EXPECT_EQ(ErrorLogLine("a", "/", {1001, "无效的签名", ""}), "a / 1001 无效的签名 ");
}

// The marker counts towards the cap: it has 23 bytes here, so a cap of 40 keeps 17 bytes of the
// body. Below 23 the marker is still written whole, so the result can be longer than the cap.
TEST(ErrorTextTest, CapParamKeepsTheHeadAndMarksTheCut) {
  struct Case {
    std::string body;
    std::size_t cap;
    std::string want;
  } cases[] = {
      {"", 10, ""},
      {"abc", 3, "abc"},  // exactly the cap: unchanged
      {std::string(100, 'a'), 40, std::string(17, 'a') + "...[cut from 100 bytes]"},
      {std::string(100, 'a'), 23, "...[cut from 100 bytes]"},
      {std::string(100, 'a'), 5, "...[cut from 100 bytes]"},  // the marker alone
  };
  for (const auto& c : cases) EXPECT_EQ(CapParam(c.body, c.cap), c.want) << c.body.size() << " " << c.cap;

  const std::string mib(1024 * 1024, 'b');
  const std::string kept = CapParam(mib, kUnverifiedParamCap);
  EXPECT_EQ(kept.size(), kUnverifiedParamCap);
  EXPECT_TRUE(kept.ends_with("b...[cut from 1048576 bytes]")) << kept.substr(kept.size() - 40);
}

// The timestamp stays a number only as plain decimal digits, with an optional minus and fraction.
// A leading zero, an exponent or a bare "12." makes it a string, and quotes in it are escaped so
// it cannot add members.
TEST(ErrorTextTest, HeaderColumnIsAlwaysJson) {
  struct Case {
    std::string timestamp;
    std::string sign;
    std::string want;
  } cases[] = {
      // well-formed requests: the plain format, timestamp unquoted
      {"1718000000", "4252C1E627916893B6502D78E8089433",
       R"({"timestamp":1718000000,"sign":"4252C1E627916893B6502D78E8089433"})"},
      {"-5", "", R"({"timestamp":-5,"sign":""})"},
      {"0", "s", R"({"timestamp":0,"sign":"s"})"},
      {"12.5", "s", R"({"timestamp":12.5,"sign":"s"})"},
      // anything else becomes a JSON string
      {"", "", R"({"timestamp":"","sign":""})"},
      {"0123", "s", R"({"timestamp":"0123","sign":"s"})"},
      {"1e3", "s", R"({"timestamp":"1e3","sign":"s"})"},
      {"12.", "s", R"({"timestamp":"12.","sign":"s"})"},
      {"-", "s", R"({"timestamp":"-","sign":"s"})"},
      {"1,\"x\":2", "a\"b\\c\n", R"({"timestamp":"1,\"x\":2","sign":"a\"b\\c\n"})"},
      {"2024-01-05 10:00", "中文", R"({"timestamp":"2024-01-05 10:00","sign":"中文"})"},
  };
  for (const auto& c : cases) {
    auto column = HeaderColumn(c.timestamp, c.sign);
    EXPECT_EQ(column, c.want);
    boost::system::error_code ec;
    // Parsing the column again shows that it is valid JSON and that the sign comes back unchanged
    // from its escapes.
    auto doc = boost::json::parse(column, ec);
    ASSERT_FALSE(ec) << column;
    EXPECT_EQ(doc.at("sign").as_string(), c.sign);
  }
}

TEST(ErrorTextTest, V2HeaderColumnKeepsTheNonceNotTheSignature) {
  EXPECT_EQ(V2HeaderColumn("1718000000", "n-1"), R"({"timestamp":1718000000,"nonce":"n-1"})");
}

TEST(ErrorTextTest, RowTimeIsLocalTime) {
  const char* saved = std::getenv("TZ");
  // A copy, because setenv may make the pointer from getenv invalid.
  const std::string old = saved ? saved : "";
  // 1704412800 is midnight UTC on 2024-01-05; the rest adds 03:04:05.
  const auto t = std::chrono::system_clock::from_time_t(1704412800 + 3 * 3600 + 4 * 60 + 5);
  setenv("TZ", "UTC0", 1);
  // Makes the C library read TZ again after each change.
  tzset();
  EXPECT_EQ(RowTime(t), "2024-01-05 03:04:05");
  // POSIX zone offsets are counted westwards, so -8 moves 03:04:05 to 11:04:05.
  setenv("TZ", "CST-8", 1);  // eight hours east of UTC
  tzset();
  EXPECT_EQ(RowTime(t), "2024-01-05 11:04:05");
  // A variable that was not set is removed again and not left empty, so later tests run in the
  // zone they started with.
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace middleware
