/*
 * Checks the parts of the MySQL client that need no server: splitting an address into host and
 * port, choosing the node to write to, and wording an error. All are called directly with tables
 * or literals, and the parser reports failure through its returned text, empty on success.
 */
#include <gtest/gtest.h>

#include <string>

#include <optional>
#include <vector>

#include "zxbase/mysql/cluster.h"
#include "zxbase/mysql/mysql.h"
#include "zxbase/mysql/pool.h"

namespace zxbase::mysql::detail {
namespace {

struct AddressCase {
  std::string address;
  std::string host;
  unsigned port;
  std::string error;
};

TEST(AddressTest, ParseAddress) {
  const AddressCase cases[] = {
      {"", "127.0.0.1", 3306, ""},
      {"db.internal:3307", "db.internal", 3307, ""},
      {"10.0.0.5", "10.0.0.5", 3306, ""},
      {":3308", "127.0.0.1", 3308, ""},
      {"[::1]:3309", "::1", 3309, ""},
      {"[::1]", "::1", 3306, ""},
      {"host:port", "", 0, "invalid address \"host:port\": bad port"},
      {"host:70000", "", 0, "invalid address \"host:70000\": bad port"},
      {"host:0", "", 0, "invalid address \"host:0\": bad port"},
      {"[::1", "", 0, "invalid address \"[::1\""},
      {"[::1]3306", "", 0, "invalid address \"[::1]3306\""},
  };
  for (const auto& c : cases) {
    // Fresh settings for each row, so that a host or port left by the previous one cannot make
    // this one pass.
    Settings s;
    EXPECT_EQ(ParseAddress(c.address, s), c.error) << c.address;
    if (c.error.empty()) {
      EXPECT_EQ(s.host, c.host) << c.address;
      EXPECT_EQ(s.port, c.port) << c.address;
    }
  }
}

// The writer is the synced node with the lowest wsrep_local_index, whatever
// the order in which the nodes are listed.
TEST(ClusterTest, ChooseWriter) {
  using States = std::vector<std::optional<NodeState>>;
  const NodeState first{true, 0}, second{true, 1}, third{true, 2};
  const NodeState notSynced{false, 0};
  struct Case {
    const char* name;
    States states;
    // The position in states, not the node's own index: with the nodes listed as third, second,
    // first, the node of index 0 stands at position 2. It is -1 when no node qualifies.
    int writer;
  };
  const Case cases[] = {
      {"listed in index order", {first, second, third}, 0},
      {"listed the other way round", {third, second, first}, 2},
      {"the lowest not synced", {notSynced, second, third}, 1},
      {"the lowest not answering", {std::nullopt, third, second}, 2},
      {"none synced", {notSynced, std::nullopt, NodeState{false, 2}}, -1},
      {"no nodes", {}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseWriter(c.states), c.writer) << c.name;
}

TEST(AddressTest, ErrorText) {
  EXPECT_EQ(ErrorText(1146, "42S02", "Table 'a.b' doesn't exist"),
            "Error 1146 (42S02): Table 'a.b' doesn't exist");
  // Without an SQLSTATE the parentheses are left out too.
  EXPECT_EQ(ErrorText(1105, "", "unknown"), "Error 1105: unknown");
  // The client's own errors carry no SQLSTATE from the server.
  EXPECT_EQ(ErrorText(2013, "HY000", "Lost connection to server during query"),
            "Error 2013: Lost connection to server during query");
}

}  // namespace
}  // namespace zxbase::mysql::detail
