#include "common/gatecode/gatecode.h"

#include <gtest/gtest.h>

namespace gc = gatecode;

class GateCode : public ::testing::Test {
 protected:
  void SetUp() override { gc::InitErrMap(); }
};

TEST_F(GateCode, TableIsExactToTheByte) {
  struct Row {
    gc::ErrCode code;
    const char* message;
    std::size_t bytes;
  };
  const Row rows[] = {
      {1000, "代理服务异常", 18},          {1001, "无效的签名", 15},
      {1002, "余额不足", 12},              {1003, "系统繁忙\xEF\xBC\x8C请稍候再试", 30},
      {1004, "请求地址不存在", 21},        {1005, "缺少参数\xEF\xBC\x9A%s", 17},
      {1006, "无效参数\xEF\xBC\x9A%s", 17}, {1007, "远端服务异常", 18},
  };
  EXPECT_EQ(gc::globalErrMap.size(), 8u);
  for (const Row& row : rows) {
    EXPECT_EQ(gc::String(row.code), row.message) << row.code;
    EXPECT_EQ(gc::String(row.code).size(), row.bytes) << row.code;
  }
  EXPECT_EQ(gc::String(999), "");
  EXPECT_EQ(gc::String(0), "");
}

TEST_F(GateCode, NewErrorWithCodeRecordsAndTexts) {
  struct Case {
    gc::ErrCode code;
    std::vector<std::string> details;
    std::string detail;
    std::string text;
  };
  const Case cases[] = {
      {1005, {"appid"}, "appid", "缺少参数：%s: 缺少参数：%s"},
      {1001, {}, "", "无效的签名: 无效的签名"},
      {1005, {"a", "b"}, "a,b", "缺少参数：%s: 缺少参数：%s"},
      {0, {}, "", ""},
  };
  for (const Case& c : cases) {
    gc::ErrorPtr err = gc::NewErrorWithCode(c.code, c.details);
    ASSERT_NE(err, nullptr);
    gc::CodeRecord rec = gc::CodeOf(err);
    EXPECT_EQ(rec.code, c.code);
    EXPECT_EQ(rec.message, gc::String(c.code));
    ASSERT_TRUE(rec.detail.has_value()) << "detail is an empty text, never nothing";
    EXPECT_EQ(*rec.detail, c.detail);
    EXPECT_EQ(err->Text(), c.text);
  }
}

TEST_F(GateCode, CodeOfErrorsWithoutCodes) {
  EXPECT_EQ(gc::CodeOf(nullptr), gc::NilCode());
  EXPECT_EQ(gc::CodeOf(gc::NewError("plain")), gc::NilCode());
  // Wrapping a plain error names no code either.
  EXPECT_EQ(gc::CodeOf(gc::Wrap(gc::NewError("plain"), "extra")), gc::NilCode());
  // A record with code -1 but a message is a real code.
  gc::CodeRecord odd{-1, "m", std::nullopt};
  EXPECT_EQ(gc::CodeOf(gc::NewCodedError(odd, "", nullptr)), odd);
}

TEST_F(GateCode, WrappingKeepsCodes) {
  gc::ErrorPtr inner = gc::NewErrorWithCode(1006, {"appid"});
  gc::ErrorPtr outer = gc::Wrap(inner, "while checking");
  EXPECT_EQ(gc::CodeOf(outer), (gc::CodeRecord{1006, "无效参数：%s", std::string("appid")}));
  EXPECT_EQ(outer->Text(), "while checking: 无效参数：%s: 无效参数：%s");
  // A nil-coded error made explicitly still finds the code of what it wraps.
  gc::ErrorPtr nilWrapper = gc::NewCodedError(gc::NilCode(), "", inner);
  EXPECT_EQ(gc::CodeOf(nilWrapper).code, 1006);
  EXPECT_EQ(nilWrapper->Text(), inner->Text());
}

TEST_F(GateCode, InternalFailureText) {
  gc::ErrorPtr err = gc::NewCodedError({gc::kInternalPanic, "Internal Panic", std::nullopt},
                                       "exception recovered", gc::NewError("boom"));
  EXPECT_EQ(err->Text(), "exception recovered: boom");
  gc::CodeRecord rec = gc::CodeOf(err);
  EXPECT_EQ(rec.code, 68);
  EXPECT_EQ(rec.message, "Internal Panic");
  EXPECT_FALSE(rec.detail.has_value());
  EXPECT_FALSE(err->Stack().empty());
  EXPECT_TRUE(gc::NewError("plain")->Stack().empty());
}
