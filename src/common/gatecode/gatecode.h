#pragma once
// Error codes of the gateway and the error values that carry them.
//
// Pipeline steps never throw to the server: they build a coded error and store
// it in the request's error slot; the error responder reads the code back
// with CodeOf() and formats message and detail for the caller.
//
//   gatecode::ErrorPtr err = gatecode::NewErrorWithCode(1005, {"appid"});
//   gatecode::CodeRecord rec = gatecode::CodeOf(err);  // {1005, "缺少参数：%s", "appid"}
//   err->Text();                                       // "缺少参数：%s: 缺少参数：%s"
//
// Errors are immutable after construction and may be shared between threads.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gatecode {

using ErrCode = std::int64_t;

// The code table: filled by InitErrMap() at start-up, only read afterwards.
extern std::map<ErrCode, std::string> globalErrMap;
void InitErrMap();

// The message of a code, or the empty text for a code that is not in the table.
[[nodiscard]] std::string String(ErrCode code);

// What a coded error carries. `detail` is always a text (possibly empty) for
// codes made by NewErrorWithCode, and nothing for the server's own codes.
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

// A coded error for `code` whose detail is the details joined with ",".
[[nodiscard]] ErrorPtr NewErrorWithCode(ErrCode code, const std::vector<std::string>& details = {});

// A coded error with an explicit record (the server's own codes, such as the
// internal failure {68, "Internal Panic", nothing}), wrapping `inner`.
[[nodiscard]] ErrorPtr NewCodedError(CodeRecord record, std::string extra, ErrorPtr inner);

// Wraps `inner` with an extra text, keeping the code `inner` carries.
[[nodiscard]] ErrorPtr Wrap(ErrorPtr inner, std::string extra);

// The code of an error (the nil code for nothing or an error without a code).
[[nodiscard]] CodeRecord CodeOf(const ErrorPtr& err);

// The server's internal-failure code.
inline constexpr ErrCode kInternalPanic = 68;

}  // namespace gatecode
