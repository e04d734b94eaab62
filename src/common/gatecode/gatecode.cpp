/*
 * Builds the gateway's coded errors from a number, a message looked up in one table and a joined
 * detail text. InitErrMap has to run first; until then each lookup finds nothing and errors carry
 * an empty message.
 */
#include "common/gatecode/gatecode.h"

#include <string>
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
      {1008, "幂等键已用于其他请求"},
      {1009, "重复请求：%s"},
  };
}

std::string String(ErrCode code) {
  auto it = globalErrMap.find(code);
  return it == globalErrMap.end() ? std::string() : it->second;
}

platform::errors::ErrorPtr NewErrorWithCode(ErrCode code, const std::vector<std::string>& details) {
  // Details {"a", "b"} become "a,b". The message keeps its %s, as nothing is filled in here.
  std::string joined;
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i > 0) joined += ',';
    joined += details[i];
  }
  return platform::errors::NewCodedError({code, String(code), std::move(joined)}, "",
                                         platform::errors::NewError(String(code)));
}

}  // namespace gatecode
