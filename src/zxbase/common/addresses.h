#pragma once
// The nodes a store's address setting lists: "host:port" parts between ","
// with blanks around them dropped and empty parts left out. A MySQL address
// with several nodes names a Galera cluster; a Sentinel pool lists its
// Sentinels the same way.
//
//   zxbase::SplitAddresses("a:1, b:2,");  // {"a:1", "b:2"}

#include <string>
#include <string_view>
#include <vector>

namespace zxbase {

[[nodiscard]] std::vector<std::string> SplitAddresses(std::string_view address);

}  // namespace zxbase
