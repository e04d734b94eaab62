/*
 * Maps each JSON kind onto an alternative of Value, falling back to text where none fits.
 */
#include "zxbase/common/json_value.h"

#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/serialize.hpp>

namespace zxbase {

Value FromJson(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Value{};
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      // Value has no unsigned alternative: 9223372036854775807 still passes as an integer, while
      // 9223372036854775808 would not fit and is kept as digits.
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

}  // namespace zxbase
