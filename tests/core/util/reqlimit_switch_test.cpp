// Slots across a switch of the Redis master, against real Sentinels: a
// return that reached only the old master is given back again on the new one
// at the next renewal after the switch, instead of when its lease lapses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/reqlimit.h"
#include "zxbase/redis/await.h"
#include "zxbase/redis/redis.h"
#include "zxbase/redis/sentinels.h"
#include "zxbase/redis/server.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Seen {
  std::string free;
  std::string leases;
};

// Two slots taken on the master; the replica takes over unseen; one slot is
// returned (to the old master only); the old master is made a replica and
// the switch is heard of. What the new master holds a little later, while
// the other slot is still held.
asio::awaitable<Seen> returnAcrossSwitch(SentinelCluster& c, std::shared_ptr<const util::ReqLimit> limit) {
  co_await limit->Init();
  std::optional<util::HeldSlot> returned = co_await util::HeldSlot::Take(limit);
  std::optional<util::HeldSlot> kept = co_await util::HeldSlot::Take(limit);
  RedisDirect(c.master.Address()).Run({"WAIT", "1", "1000"});
  RedisDirect(c.replica.Address()).Run({"REPLICAOF", "NO", "ONE"});
  co_await returned->Return();
  RedisDirect(c.master.Address()).Run({"REPLICAOF", "127.0.0.1", c.replica.Port()});
  zxbase::redis::FindPool("other")->NoteSwitch();
  asio::steady_timer wait(co_await asio::this_coro::executor);
  wait.expires_after(util::LeaseTime() * 2 / 3);
  (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  RedisDirect now(c.replica.Address());
  Seen seen{now.Run({"LLEN", limit->Key}), now.Run({"ZCARD", "{" + limit->Key + "}_leases"})};
  co_await kept->Return();
  co_return seen;
}

TEST(ReqLimitSwitchTest, ReturnLostWithTheOldMasterComesBackAtTheNextRenewal) {
  SentinelCluster c;
  // Renewals every 300 ms; the lease itself outlasts the test's wait.
  util::SetLeaseTime(900ms);
  zxbase::redis::InitRedisBySize("", 240s, 1s,
                                 {{"other", {kSentinelMaster, {c.right->Address(), c.stale->Address()}}}});
  auto limit = std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(getpid(), 2));
  for (int i = 0; i < 250 && RedisDirect(c.replica.Address()).Run({"INFO", "replication"}).find(
                                 "master_link_status:up") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const Seen seen = Await(returnAcrossSwitch(c, limit));
  // One slot free again, one lease (the slot still held): without the second
  // return the new master would show no free slot and both leases.
  EXPECT_EQ(seen.free, "1");
  EXPECT_EQ(seen.leases, "1");
  EXPECT_EQ(RedisDirect(c.replica.Address()).Run({"LLEN", limit->Key}), "2");
}

}  // namespace
