#include "platform/errors/errors.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace errors = platform::errors;

namespace {

// A coded error as an application makes one: its message also as the wrapped text.
errors::ErrorPtr coded(std::int64_t code, const std::string& message, const std::string& detail) {
  return errors::NewCodedError({code, message, detail}, "", errors::NewError(message));
}

}  // namespace

TEST(Errors, CodeOfErrorsWithoutCodes) {
  EXPECT_EQ(errors::CodeOf(nullptr), errors::NilCode());
  EXPECT_EQ(errors::CodeOf(errors::NewError("plain")), errors::NilCode());
  // Wrapping a plain error names no code either.
  EXPECT_EQ(errors::CodeOf(errors::Wrap(errors::NewError("plain"), "extra")), errors::NilCode());
  // A record with code -1 but a message is a real code.
  errors::CodeRecord odd{-1, "m", std::nullopt};
  EXPECT_EQ(errors::CodeOf(errors::NewCodedError(odd, "", nullptr)), odd);
}

TEST(Errors, WrappingKeepsCodes) {
  errors::ErrorPtr inner = coded(1006, "无效参数：%s", "appid");
  errors::ErrorPtr outer = errors::Wrap(inner, "while checking");
  EXPECT_EQ(errors::CodeOf(outer),
            (errors::CodeRecord{1006, "无效参数：%s", std::string("appid")}));
  EXPECT_EQ(outer->Text(), "while checking: 无效参数：%s: 无效参数：%s");
  // A nil-coded error made explicitly still finds the code of what it wraps.
  errors::ErrorPtr nilWrapper = errors::NewCodedError(errors::NilCode(), "", inner);
  EXPECT_EQ(errors::CodeOf(nilWrapper).code, 1006);
  EXPECT_EQ(nilWrapper->Text(), inner->Text());
}

TEST(Errors, InternalFailureText) {
  errors::ErrorPtr err =
      errors::NewCodedError({errors::kInternalPanic, "Internal Panic", std::nullopt},
                            "exception recovered", errors::NewError("boom"));
  EXPECT_EQ(err->Text(), "exception recovered: boom");
  errors::CodeRecord rec = errors::CodeOf(err);
  EXPECT_EQ(rec.code, 68);
  EXPECT_EQ(rec.message, "Internal Panic");
  EXPECT_FALSE(rec.detail.has_value());
  EXPECT_FALSE(err->Stack().empty());
  EXPECT_TRUE(errors::NewError("plain")->Stack().empty());
}

namespace {

struct Made {
  errors::ErrorPtr err;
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
  m.err = errors::NewCodedError({1005, "m", std::string("appid")}, "", nullptr);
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

std::size_t lines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

}  // namespace

TEST(Errors, StackIsTheBacktraceOfTheCallsInProgress) {
  for (int depth : {0, 3, 9}) {
    std::thread([depth] {
      for (int round = 0; round < 2;
           ++round) {  // the second round is served from the unwinder's cache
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
