/*
 * Checks the table of gateway error codes and the coded errors made from it. InitErrMap has to run
 * first; String then gives the message of a code, and NewErrorWithCode makes an error whose record
 * CodeOf reads back.
 */
#include "common/gatecode/gatecode.h"

#include <gtest/gtest.h>

namespace gc = gatecode;
namespace errors = platform::errors;

class GateCode : public ::testing::Test {
 protected:
  void SetUp() override { gc::InitErrMap(); }
};

TEST_F(GateCode, TableIsExactToTheByte) {
  struct Row {
    gc::ErrCode code;
    const char* message;
    // Length in UTF-8, where each Chinese character or full-width sign takes three bytes: for 1005
    // that is 4 * 3 + 3 + 2 for "%s" = 17.
    std::size_t bytes;
  };
  const Row rows[] = {
      {1000, "代理服务异常", 18},          {1001, "无效的签名", 15},
      {1002, "余额不足", 12},              {1003, "系统繁忙\xEF\xBC\x8C请稍候再试", 30},
      {1004, "请求地址不存在", 21},        {1005, "缺少参数\xEF\xBC\x9A%s", 17},
      {1006, "无效参数\xEF\xBC\x9A%s", 17}, {1007, "远端服务异常", 18},
      {1008, "幂等键已用于其他请求", 30},  {1009, "重复请求\xEF\xBC\x9A%s", 17},
  };
  EXPECT_EQ(gc::globalErrMap.size(), 10u);
  for (const Row& row : rows) {
    EXPECT_EQ(gc::String(row.code), row.message) << row.code;
    EXPECT_EQ(gc::String(row.code).size(), row.bytes) << row.code;
  }
  // A code that is not in the table gives an empty text, not a failure.
  EXPECT_EQ(gc::String(999), "");
  EXPECT_EQ(gc::String(0), "");
}

TEST_F(GateCode, NewErrorWithCodeRecordsAndTexts) {
  struct Case {
    gc::ErrCode code;
    std::vector<std::string> details;
    std::string detail;
    // The "%s" stays unfilled here, and the details are found only in the record, joined by ",".
    std::string text;
  };
  const Case cases[] = {
      {1005, {"appid"}, "appid", "缺少参数：%s: 缺少参数：%s"},
      {1001, {}, "", "无效的签名: 无效的签名"},
      {1005, {"a", "b"}, "a,b", "缺少参数：%s: 缺少参数：%s"},
      {0, {}, "", ""},
  };
  for (const Case& c : cases) {
    errors::ErrorPtr err = gc::NewErrorWithCode(c.code, c.details);
    ASSERT_NE(err, nullptr);
    errors::CodeRecord rec = errors::CodeOf(err);
    EXPECT_EQ(rec.code, c.code);
    EXPECT_EQ(rec.message, gc::String(c.code));
    ASSERT_TRUE(rec.detail.has_value()) << "detail is an empty text, never nothing";
    EXPECT_EQ(*rec.detail, c.detail);
    EXPECT_EQ(err->Text(), c.text);
  }
}
