#pragma once
// The Redis server of the integration tests, started by scripts/services.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// host:port from GATEWAY_REDIS_ADDR; a test failure (and an address nothing
// listens on) when it is not set.
inline std::string RedisAddr() {
  const char* addr = std::getenv("GATEWAY_REDIS_ADDR");
  if (addr == nullptr || *addr == '\0') {
    ADD_FAILURE() << "GATEWAY_REDIS_ADDR is not set: start the servers with "
                     "eval \"$(bash scripts/services start)\" or run scripts/test";
    return "127.0.0.1:1";
  }
  return addr;
}
