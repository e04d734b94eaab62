/*
 * Checks that a comma-separated address list is split with spaces trimmed and empty entries
 * dropped, so that a trailing comma does not turn one node into two.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zxbase/common/addresses.h"

namespace zxbase {
namespace {

TEST(AddressesTest, SplitAddresses) {
  using List = std::vector<std::string>;
  EXPECT_EQ(SplitAddresses(""), List{});
  EXPECT_EQ(SplitAddresses("127.0.0.1:3306"), List{"127.0.0.1:3306"});
  EXPECT_EQ(SplitAddresses("a:1,b:2, c:3 "), (List{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(SplitAddresses("a:1,,b:2,"), (List{"a:1", "b:2"}));
  // One node, however written, is no cluster.
  EXPECT_EQ(SplitAddresses(" a:1 ,"), List{"a:1"});
}

}  // namespace
}  // namespace zxbase
