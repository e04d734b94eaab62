#pragma once
// The Redis server of the integration tests, started by scripts/services, and
// a plain connection to it for planting and inspecting data beside the layer
// under test.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

class RedisDirect {
 public:
  RedisDirect() : RedisDirect(RedisAddr()) {}
  explicit RedisDirect(const std::string& addr) {
    const std::size_t colon = addr.rfind(':');
    ctx_.reset(redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1))));
  }

  // The reply as text: integers in decimal, nil as "(nil)", arrays as their
  // elements joined by ",", "(transport error)" when there is none.
  std::string Run(const std::vector<std::string>& args) { return Reply(ctx_.get(), args); }
  static std::string Reply(redisContext* c, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) argv.push_back(a.data()), lens.push_back(a.size());
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) return "(transport error)";
    std::string out;
    if (r->type == REDIS_REPLY_INTEGER) {
      out = std::to_string(r->integer);
    } else if (r->type == REDIS_REPLY_NIL) {
      out = "(nil)";
    } else if (r->type == REDIS_REPLY_ARRAY) {
      for (std::size_t i = 0; i < r->elements; ++i) {
        if (i) out += ",";
        out.append(r->element[i]->str, r->element[i]->len);
      }
    } else {
      out.assign(r->str, r->len);
    }
    freeReplyObject(r);
    return out;
  }

  // A list's elements joined by ",".
  std::string List(const std::string& key) { return Run({"LRANGE", key, "0", "-1"}); }

 private:
  struct Free {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  std::unique_ptr<redisContext, Free> ctx_;
};
