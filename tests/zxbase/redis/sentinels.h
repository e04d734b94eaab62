#pragma once
// A Redis master and its replica, each with a Sentinel of its own that
// believes it to be the master of kSentinelMaster: one right, one stale (as a
// Sentinel cut off during a failover would be). Neither fails over by itself.
//
//   SentinelCluster c;
//   redis::InitRedisBySize("", 240s, 1s, {{"other", {kSentinelMaster, {c.right->Address(), c.stale->Address()}}}});

#include <memory>
#include <string>
#include <vector>

#include "zxbase/redis/private_server.h"

inline const std::string kSentinelMaster = "sentinel_test";

// A Sentinel that believes `master` to be the master of kSentinelMaster, and
// is slow to judge it down.
inline std::unique_ptr<PrivateRedis> SentinelFor(const PrivateRedis& master) {
  return std::make_unique<PrivateRedis>(
      std::vector<std::string>{"--sentinel"},
      std::vector<std::string>{"sentinel monitor " + kSentinelMaster + " 127.0.0.1 " + master.Port() + " 1",
                               "sentinel down-after-milliseconds " + kSentinelMaster + " 600000",
                               "sentinel failover-timeout " + kSentinelMaster + " 600000"});
}

struct SentinelCluster {
  PrivateRedis master;
  PrivateRedis replica{{"--replicaof", "127.0.0.1 " + master.Port()}};
  std::unique_ptr<PrivateRedis> right = SentinelFor(master);
  std::unique_ptr<PrivateRedis> stale = SentinelFor(replica);
};
