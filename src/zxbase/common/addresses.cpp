/*
 * Cuts the list at commas by shrinking a view from the front, copying out only parts that are
 * non-empty after trimming.
 */
#include "zxbase/common/addresses.h"

namespace zxbase {

std::vector<std::string> SplitAddresses(std::string_view address) {
  std::vector<std::string> out;
  while (!address.empty()) {
    const std::size_t comma = address.find(',');
    std::string_view part = address.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    // Without this stop, npos + 1 wraps to 0 and the last part repeats forever.
    if (comma == std::string_view::npos) break;
    address.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace zxbase
