// The connection pool's limits against the real server, told apart by the
// server's connection ids.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testdb.h"
#include "zxbase/mysql/pool.h"

namespace zxbase::mysql::detail {
namespace {

Settings testServer() {
  Settings s;
  EXPECT_EQ(ParseAddress(testing::Env("GATEWAY_MYSQL_ADDR"), s), "");
  s.user = testing::Env("GATEWAY_MYSQL_USER");
  s.password = testing::Env("GATEWAY_MYSQL_PASSWORD");
  return s;
}

unsigned long idOf(const Lease& lease) { return mysql_thread_id(lease->Handle()); }

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::ServerConfigured()); }
};

TEST_F(PoolTest, IdleConnectionsAreReusedUpToTheIdleBound) {
  Pool pool(testServer(), 5, 1, std::chrono::hours(4));
  std::string err;
  unsigned long first = 0;
  unsigned long second = 0;
  {
    Lease a = pool.Acquire(err);
    Lease b = pool.Acquire(err);
    ASSERT_TRUE(a && b) << err;
    first = idOf(a);
    second = idOf(b);
    EXPECT_NE(first, second);
    a = Lease{};  // goes idle
  }               // b is closed: one idle connection at most
  Lease again = pool.Acquire(err);
  ASSERT_TRUE(again) << err;
  EXPECT_EQ(idOf(again), first);
  Lease fresh = pool.Acquire(err);
  ASSERT_TRUE(fresh) << err;
  EXPECT_NE(idOf(fresh), first);
  EXPECT_NE(idOf(fresh), second);
}

TEST_F(PoolTest, ConnectionsPastTheirLifetimeAreReplaced) {
  Pool pool(testServer(), 2, 2, std::chrono::milliseconds(0));
  std::string err;
  unsigned long first = 0;
  {
    Lease a = pool.Acquire(err);
    ASSERT_TRUE(a) << err;
    first = idOf(a);
  }
  Lease b = pool.Acquire(err);
  ASSERT_TRUE(b) << err;
  EXPECT_NE(idOf(b), first);
}

TEST_F(PoolTest, BrokenConnectionsAreNotReused) {
  Pool pool(testServer(), 2, 2, std::chrono::hours(4));
  std::string err;
  unsigned long first = 0;
  {
    Lease a = pool.Acquire(err);
    ASSERT_TRUE(a) << err;
    first = idOf(a);
    a->MarkBroken();
  }
  Lease b = pool.Acquire(err);
  ASSERT_TRUE(b) << err;
  EXPECT_NE(idOf(b), first);
}

}  // namespace
}  // namespace zxbase::mysql::detail
