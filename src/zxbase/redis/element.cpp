/*
 * Parses one list element as JSON: any number becomes a double, other values go through FromJson,
 * and a parse failure leaves its message in `error`.
 */
#include <boost/json/parse.hpp>

#include "zxbase/common/json_value.h"
#include "zxbase/redis/redis.h"

namespace zxbase::redis {

std::optional<Value> DecodeListElement(std::string_view bytes, std::string& error) {
  boost::json::error_code ec;
  boost::json::value element = boost::json::parse(bytes, ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  return element.is_number() ? Value{element.to_number<double>()} : FromJson(element);
}

}  // namespace zxbase::redis
