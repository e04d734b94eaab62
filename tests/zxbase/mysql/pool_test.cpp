// The connection pool's limits against the real server, told apart by the
// server's connection ids.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "testdb.h"
#include "zxbase/mysql/pool.h"

namespace zxbase::mysql::detail {
namespace {

namespace asio = boost::asio;
using testing::Sync;

// A bad address is reported as a non-fatal failure, so the pool is still built and returned.
std::shared_ptr<Pool> testPool(std::int64_t maxOpen, std::int64_t maxIdle,
                               Clock::duration lifetime) {
  Settings s;
  EXPECT_EQ(ParseAddress(testing::Env("GATEWAY_MYSQL_ADDR"), s), "");
  s.user = testing::Env("GATEWAY_MYSQL_USER");
  s.password = testing::Env("GATEWAY_MYSQL_PASSWORD");
  return std::make_shared<Pool>(s, maxOpen, maxIdle, lifetime);
}

unsigned long idOf(const Lease& lease) { return mysql_thread_id(lease->Handle()); }

// gtest's ASSERT macros use a plain return, which a coroutine can't contain, so a failed acquire
// is recorded with EXPECT and the empty lease is still returned. Callers must test it before
// passing it to idOf, which dereferences it.
asio::awaitable<Lease> acquire(Pool& pool) {
  std::string err;
  Lease lease = co_await pool.Acquire(pool.QueryDeadline(), err);
  EXPECT_TRUE(lease) << err;
  co_return lease;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::ServerConfigured()); }
};

TEST_F(PoolTest, IdleConnectionsAreReusedUpToTheIdleBound) {
  auto pool = testPool(5, 1, std::chrono::hours(4));
  // The coroutine reaches its captures through the lambda temporary, which dies at the end of this
  // statement, so it must finish before Sync returns.
  Sync([&]() -> asio::awaitable<void> {
    unsigned long first = 0;
    unsigned long second = 0;
    {
      Lease a = co_await acquire(*pool);
      Lease b = co_await acquire(*pool);
      if (!a || !b) co_return;
      first = idOf(a);
      second = idOf(b);
      EXPECT_NE(first, second);
      // Releasing a while b is still held gives a the single idle slot, which makes first the id
      // expected back below.
      a = Lease{};  // goes idle
    }               // b is closed: one idle connection at most
    // Holding again while taking fresh keeps the idle connection in use, so fresh can't be that
    // one; an id other than second shows b was not kept either.
    Lease again = co_await acquire(*pool);
    Lease fresh = co_await acquire(*pool);
    if (!again || !fresh) co_return;
    EXPECT_EQ(idOf(again), first);
    EXPECT_NE(idOf(fresh), first);
    EXPECT_NE(idOf(fresh), second);
  }());
}

TEST_F(PoolTest, ConnectionsPastTheirLifetimeOrBrokenAreReplaced) {
  struct Case {
    const char* name;
    Clock::duration lifetime;
    bool breakIt;
  };
  // The four-hour lifetime keeps expiry out of the broken case, so only MarkBroken can force the
  // replacement there.
  const Case cases[] = {{"lifetime over", std::chrono::milliseconds(0), false},
                        {"broken", std::chrono::hours(4), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = testPool(2, 2, c.lifetime);
    Sync([&]() -> asio::awaitable<void> {
      unsigned long first = 0;
      {
        Lease a = co_await acquire(*pool);
        if (!a) co_return;
        first = idOf(a);
        if (c.breakIt) a->MarkBroken();
      }
      Lease b = co_await acquire(*pool);
      if (b) {
        EXPECT_NE(idOf(b), first);
      }
    }());
  }
}

TEST_F(PoolTest, AnIdleConnectionOutlivesTheContextThatUsedIt) {
  auto pool = testPool(1, 1, std::chrono::hours(4));
  // Declared outside both coroutines because the id must survive from the first Sync call to the
  // second.
  unsigned long first = 0;
  Sync([&]() -> asio::awaitable<void> {
    Lease a = co_await acquire(*pool);
    if (a) first = idOf(a);
  }());
  // Another context takes the same connection over.
  Sync([&]() -> asio::awaitable<void> {
    Lease b = co_await acquire(*pool);
    if (!b) co_return;
    EXPECT_EQ(idOf(b), first);
  }());
}

}  // namespace
}  // namespace zxbase::mysql::detail
