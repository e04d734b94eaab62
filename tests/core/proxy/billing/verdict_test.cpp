#include <gtest/gtest.h>

#include <string>

#include "core/proxy/billing.h"

namespace proxy {
namespace {

TEST(JudgeReplyBodyTest, Table) {
  struct Case {
    std::string body;
    bool success;
    std::string log;  // "*" for: starts with "ChangeError" and has the decoder's text
  } cases[] = {
      {R"({"error_code":0,"data":{"x":1}})", true, ""},
      {R"({"error_code":null})", true, ""},
      {R"({"error_code":false})", true, ""},
      {R"({"error_code":"0"})", true, ""},
      {R"({"error_code":0.4})", true, ""},
      {R"({"error_code":-0.9})", true, ""},
      {R"(  {"error_code":0})", true, ""},
      // the first JSON value alone counts
      {"{\"error_code\":0}\ngarbage", true, ""},
      {"{\"error_code\":0}{\"error_code\":5}", true, ""},
      {R"({"error_code":3})", false, ""},
      {R"({"error_code":"1"})", false, ""},
      {R"({"error_code":2})", false, ""},
      {R"({"error_code":true})", false, ""},
      {R"({"error_code":18446744073709551615})", false, ""},
      {R"({"data":1})", false, "ChangeError：缺少error_code"},
      {R"([{"error_code":0}])", false, "ChangeError：缺少error_code"},
      {R"("error_code")", false, "ChangeError：缺少error_code"},
      {"0", false, "ChangeError：缺少error_code"},
      {R"({"nested":{"error_code":0}})", false, "ChangeError：缺少error_code"},
      {"", false, "*"},
      {"<html>oops</html>", false, "*"},
      {R"({"error_code":0)", false, "*"},
  };
  for (const auto& c : cases) {
    auto v = JudgeReplyBody(c.body);
    EXPECT_EQ(v.success, c.success) << c.body;
    if (c.log == "*") {
      EXPECT_EQ(v.log.rfind("ChangeError", 0), 0u) << c.body;
      EXPECT_GT(v.log.size(), std::string("ChangeError").size()) << c.body;
    } else {
      EXPECT_EQ(v.log, c.log) << c.body;
    }
  }
}

}  // namespace
}  // namespace proxy
