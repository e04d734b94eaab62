#include "common/gatecode/gatecode.h"

#include <execinfo.h>

#include <cstdlib>
#include <utility>

namespace gatecode {

std::map<ErrCode, std::string> globalErrMap;

void InitErrMap() {
  globalErrMap = {
      {1000, "代理服务异常"},
      {1001, "无效的签名"},
      {1002, "余额不足"},
      {1003, "系统繁忙，请稍候再试"},
      {1004, "请求地址不存在"},
      {1005, "缺少参数：%s"},
      {1006, "无效参数：%s"},
      {1007, "远端服务异常"},
  };
}

std::string String(ErrCode code) {
  auto it = globalErrMap.find(code);
  return it == globalErrMap.end() ? std::string() : it->second;
}

CodeRecord NilCode() { return CodeRecord{-1, "", std::nullopt}; }

struct Error::Parts {
  bool coded = false;
  std::string text;
  CodeRecord record;
  ErrorPtr wrapped;
};

namespace {

constexpr int kMaxFrames = 32;

std::vector<void*> captureStack() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // Leave out the capture itself and the factory that called it.
  int skip = n > 2 ? 2 : 0;
  return std::vector<void*>(frames + skip, frames + n);
}

}  // namespace

Error::Error(Parts parts)
    : coded_(parts.coded),
      text_(std::move(parts.text)),
      record_(std::move(parts.record)),
      wrapped_(std::move(parts.wrapped)) {
  if (coded_) frames_ = captureStack();
}

std::string Error::Text() const {
  if (!coded_) return text_;
  std::string out = text_.empty() ? record_.message : text_;
  if (wrapped_) {
    if (!out.empty()) out += ": ";
    out += wrapped_->Text();
  }
  return out;
}

std::string Error::Stack() const {
  std::string out;
  if (frames_.empty()) return out;
  char** symbols = backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
  if (symbols == nullptr) return out;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  return out;
}

ErrorPtr NewError(std::string text) {
  return std::make_shared<const Error>(Error::Parts{false, std::move(text), NilCode(), nullptr});
}

ErrorPtr NewErrorWithCode(ErrCode code, const std::vector<std::string>& details) {
  std::string joined;
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i > 0) joined += ',';
    joined += details[i];
  }
  CodeRecord record{code, String(code), std::move(joined)};
  return std::make_shared<const Error>(
      Error::Parts{true, "", std::move(record), NewError(String(code))});
}

ErrorPtr NewCodedError(CodeRecord record, std::string extra, ErrorPtr inner) {
  return std::make_shared<const Error>(
      Error::Parts{true, std::move(extra), std::move(record), std::move(inner)});
}

ErrorPtr Wrap(ErrorPtr inner, std::string extra) {
  CodeRecord record = CodeOf(inner);
  return NewCodedError(std::move(record), std::move(extra), std::move(inner));
}

CodeRecord CodeOf(const ErrorPtr& err) {
  const Error* e = err.get();
  while (e != nullptr) {
    if (e->IsCoded() && e->Record() != NilCode()) return e->Record();
    e = e->Wrapped().get();
  }
  return NilCode();
}

}  // namespace gatecode
