#pragma once
// Coded errors: the error values that pipeline steps store in a request's
// error slot, and the rules by which an error's code is found again.
//
// An application defines its own codes and messages and makes its errors
// with NewCodedError; the server recovers a failure inside a step as the
// internal failure {kInternalPanic, "Internal Panic", nothing}.
//
//   platform::errors::ErrorPtr err = platform::errors::NewCodedError(
//       {1005, "缺少参数：%s", std::string("appid")}, "",
//       platform::errors::NewError("缺少参数：%s"));
//   platform::errors::CodeOf(err);  // {1005, "缺少参数：%s", "appid"}
//   err->Text();                    // "缺少参数：%s: 缺少参数：%s"
//
// Errors are immutable after construction and may be shared between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::errors {

// What a coded error carries. `detail` is nothing for the server's own codes.
struct CodeRecord {
  std::int64_t code = -1;
  std::string message;
  std::optional<std::string> detail;

  bool operator==(const CodeRecord&) const = default;
};

// The record of an error that has no code: {-1, "", nothing}.
[[nodiscard]] CodeRecord NilCode();

class Error;
using ErrorPtr = std::shared_ptr<const Error>;

// An error: either a plain error with a text, or a coded error holding a code
// record, the error it wraps, an extra text and the call stack where it was made.
class Error {
 public:
  // The error text. For a coded error: the extra text, or the record's message
  // when the extra text is empty, then ": " and the wrapped error's text.
  [[nodiscard]] std::string Text() const;

  [[nodiscard]] bool IsCoded() const { return coded_; }
  [[nodiscard]] const CodeRecord& Record() const { return record_; }
  [[nodiscard]] const ErrorPtr& Wrapped() const { return wrapped_; }
  // The captured call stack, one frame per line, innermost first (empty for plain errors).
  [[nodiscard]] std::string Stack() const;

  // Use the factory functions below.
  struct Parts;
  explicit Error(Parts parts);

 private:
  bool coded_ = false;
  std::string text_;  // plain errors: the text; coded errors: the extra text
  CodeRecord record_;
  ErrorPtr wrapped_;
  std::vector<void*> frames_;
};

// A plain error with the given text and no code.
[[nodiscard]] ErrorPtr NewError(std::string text);

// A coded error with the record `record`, the extra text `extra`, wrapping `inner`.
[[nodiscard]] ErrorPtr NewCodedError(CodeRecord record, std::string extra, ErrorPtr inner);

// Wraps `inner` with an extra text, keeping the code `inner` carries.
[[nodiscard]] ErrorPtr Wrap(ErrorPtr inner, std::string extra);

// The code of an error (the nil code for nothing or an error without a code).
[[nodiscard]] CodeRecord CodeOf(const ErrorPtr& err);

// The server's internal-failure code.
inline constexpr std::int64_t kInternalPanic = 68;

}  // namespace platform::errors
