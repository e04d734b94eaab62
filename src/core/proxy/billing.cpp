#include "core/proxy/billing.h"

#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>

#include "zxbase/common/value.h"

namespace proxy {
namespace {

constexpr std::string_view kChangeError = "ChangeError";
constexpr std::string_view kNoErrorCode = "ChangeError：缺少error_code";

zxbase::Value toValue(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return zxbase::Value{};
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      if (v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v.get_uint64());
      }
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::string:
      return std::string(v.get_string());
    default:
      return boost::json::serialize(v);
  }
}

}  // namespace

ReplyVerdict JudgeReplyBody(std::string_view body) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value; what follows is not read.
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return {false, std::string(kChangeError) + ec.message()};
  boost::json::value doc = parser.release();
  const auto* obj = doc.if_object();
  const auto* code = obj != nullptr ? obj->if_contains("error_code") : nullptr;
  if (code == nullptr) return {false, std::string(kNoErrorCode)};
  return {zxbase::ToInt64(toValue(*code)) == 0, ""};
}

}  // namespace proxy
