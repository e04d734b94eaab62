#pragma once
// The gateway's error codes 1000 to 1007 and their messages, on the coded
// errors of platform/errors.
//
// Pipeline steps never throw to the server: they build a coded error and store
// it in the request's error slot; the error responder reads the code back
// with platform::errors::CodeOf() and formats message and detail for the caller.
//
//   platform::errors::ErrorPtr err = gatecode::NewErrorWithCode(1005, {"appid"});
//   platform::errors::CodeOf(err);  // {1005, "缺少参数：%s", "appid"}
//   err->Text();                    // "缺少参数：%s: 缺少参数：%s"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace gatecode {

using ErrCode = std::int64_t;

// The code table: filled by InitErrMap() at start-up, only read afterwards.
extern std::map<ErrCode, std::string> globalErrMap;
void InitErrMap();

// The message of a code, or the empty text for a code that is not in the table.
[[nodiscard]] std::string String(ErrCode code);

// A coded error for `code` whose detail is the details joined with "," (an
// empty text, never nothing, without details), wrapping a plain error whose
// text is the message.
[[nodiscard]] platform::errors::ErrorPtr NewErrorWithCode(
    ErrCode code, const std::vector<std::string>& details = {});

}  // namespace gatecode
