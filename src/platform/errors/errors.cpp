#include "platform/errors/errors.h"

#include <execinfo.h>
#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform::errors {

CodeRecord NilCode() { return CodeRecord{-1, "", std::nullopt}; }

struct Error::Parts {
  bool coded = false;
  std::string text;
  CodeRecord record;
  ErrorPtr wrapped;
};

namespace {

constexpr int kMaxFrames = 32;

// The return addresses of the calls in progress, innermost first: the same
// as backtrace(3) gives, found many times faster. libunwind keeps, for each
// thread, the layout of every frame it has met, and the stacks of errors are
// met again and again.
std::vector<void*> captureStack() {
  static const bool cached =
      unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD) == 0;
  (void)cached;
  void* frames[kMaxFrames];
  int n = unw_backtrace(frames, kMaxFrames);
  // Leave out the capture itself and the constructor that called it.
  int skip = n > 2 ? 2 : 0;
  return std::vector<void*>(frames + skip, frames + n);
}

// The text backtrace_symbols gives for one return address. Looking a frame
// up in the loaded objects is slow and its text never changes while the
// process runs, so each address is looked up once.
const std::string& frameText(void* frame) {
  static std::shared_mutex mu;
  static auto* texts =
      new std::unordered_map<void*, std::string>();  // never destroyed: used until exit
  {
    std::shared_lock lock(mu);
    if (auto it = texts->find(frame); it != texts->end()) return it->second;
  }
  char** symbols = backtrace_symbols(&frame, 1);
  std::string text = symbols != nullptr ? symbols[0] : "?";
  std::free(symbols);
  std::unique_lock lock(mu);
  return texts->try_emplace(frame, std::move(text)).first->second;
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
  for (void* frame : frames_) {
    out += frameText(frame);
    out += '\n';
  }
  return out;
}

ErrorPtr NewError(std::string text) {
  return std::make_shared<const Error>(Error::Parts{false, std::move(text), NilCode(), nullptr});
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

}  // namespace platform::errors
