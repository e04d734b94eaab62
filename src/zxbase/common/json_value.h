#pragma once
// A decoded JSON value as a row/setting value: null gives no value, booleans
// and texts stay what they are, integers stay integers (an unsigned one above
// INT64_MAX becomes its digits as text), other numbers are doubles, and
// objects and arrays become their compact JSON text.
//
//   zxbase::ToInt64(zxbase::FromJson(boost::json::parse("{\"a\":1}").at("a")));  // 1

#include <boost/json/value.hpp>

#include "zxbase/common/value.h"

namespace zxbase {

[[nodiscard]] Value FromJson(const boost::json::value& v);

}  // namespace zxbase
