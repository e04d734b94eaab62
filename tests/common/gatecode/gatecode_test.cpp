#include "common/gatecode/gatecode.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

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

namespace {

struct Made {
  gc::ErrorPtr err;
  std::string want;  // backtrace(3)'s frames as text, from the maker's caller on
};

// glibc's own backtrace(3): libunwind, linked in for the errors, brings a
// backtrace() of its own that would otherwise be the one called here.
int glibcBacktrace(void** frames, int size) {
  static auto* const real = reinterpret_cast<int (*)(void**, int)>(
      ::dlsym(::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD), "backtrace"));
  return real(frames, size);
}

[[gnu::noinline]] Made make() {
  Made m;
  m.err = gc::NewErrorWithCode(1005, {"appid"});
  void* frames[64];
  const int n = glibcBacktrace(frames, 64);
  int at = 0;
  while (at < n && frames[at] != __builtin_return_address(0)) ++at;
  char** texts = backtrace_symbols(frames + at, n - at);
  for (int i = 0; texts != nullptr && i < n - at; ++i) m.want += std::string(texts[i]) + "\n";
  std::free(texts);
  return m;
}

[[gnu::noinline]] Made makeFrom(int depth) {
  Made m = depth == 0 ? make() : makeFrom(depth - 1);
  asm volatile("");  // no tail call: every level keeps its frame
  return m;
}

std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST_F(GateCode, StackIsTheBacktraceOfTheCallsInProgress) {
  for (int depth : {0, 3, 9}) {
    std::thread([depth] {
      for (int round = 0; round < 2; ++round) {  // the second round is served from the unwinder's cache
        Made m = makeFrom(depth);
        const std::string stack = m.err->Stack();
        ASSERT_GE(lines(m.want), static_cast<std::size_t>(depth) + 2) << m.want;
        ASSERT_GE(stack.size(), m.want.size()) << stack;
        EXPECT_EQ(stack.substr(stack.size() - m.want.size()), m.want) << "depth " << depth;
      }
    }).join();
  }
  // At most 32 frames are captured, the two of the error's making left out.
  std::thread([] { EXPECT_EQ(lines(makeFrom(40).err->Stack()), 30u); }).join();
}
