// Replay protection across two gateway processes sharing one Redis: a
// timestamp outside the signature window, or a sign used before, is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr const char* kOk = R"({"error_code":0})";
constexpr const char* kBadSign = R"({"error_code":1001,"error_msg":"无效的签名"})";

// Wall-clock seconds since the epoch, truncated; a steady clock would not do, since timestamps are
// judged against real time.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Gateway::Options windowOf300s() {
  Gateway::Options options;
  options.serverLines = "  signatureWindow: 300s\n";
  return options;
}

// Runs redis-cli through the shell and returns its standard output, trailing newline included.
// Since `args` is parsed by the shell, a key in it has to be quoted by the caller. The address is
// split at its last colon.
std::string redisCli(const std::string& args) {
  const std::string addr = RequireEnv("GATEWAY_REDIS_ADDR");
  const auto colon = addr.rfind(':');
  std::string command = "redis-cli -h " + addr.substr(0, colon) + " -p " + addr.substr(colon + 1) + " " + args;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase(sql_);
    path_ = "/e2e/replay/" + std::to_string(UniqueId());
    // The fourth value is the price: one answered call takes the balance from 1000 to 999.
    AddRoute(sql_, db_, {UniqueId(), path_, backend_.Url(), 1});
    appid_ = AddAccount(sql_, "replay", "replay-secret", 1000);
  }
  // The sign depends on the timestamp, so two calls with the same one are a replay, whichever
  // gateway gets them.
  Reply call(const Gateway& gw, const std::string& timestamp) {
    return Call(gw.Port(), "GET", path_ + "?appid=" + appid_, Signed(appid_, "replay-secret", timestamp));
  }

  Sql sql_;
  std::string db_;
  Backend backend_{[](const Seen&) { return Answer{200, {}, kOk}; }};
  std::string path_;
  std::string appid_;
};

TEST_F(ReplayTest, ASignWorksOnceAcrossGatewayProcesses) {
  Gateway first(db_, windowOf300s());
  Gateway second(db_, windowOf300s());
  // Taken once, so that all three calls carry the same sign even if the clock ticks between them.
  const std::string ts = std::to_string(now());
  EXPECT_EQ(call(first, ts).body, kOk);
  EXPECT_EQ(call(second, ts).body, kBadSign);
  EXPECT_EQ(call(first, ts).body, kBadSign);
  EXPECT_EQ(backend_.Count(), 1u);
  EXPECT_EQ(Balance(sql_, appid_), 999) << "only the first call is charged";

  // Signing again with the same timestamp yields the sign already used, which is part of the key.
  // A timestamp 300 s ahead stays acceptable for 600 s, so the key has to live for twice the
  // window; the lower bound allows 10 s for the calls before this.
  const std::string ttl = redisCli("TTL 'signUsed_" + appid_ + "_" + Signed(appid_, "replay-secret", ts)[1].second + "'");
  EXPECT_GE(std::stoi(ttl), 590) << ttl;
  EXPECT_LE(std::stoi(ttl), 600) << ttl;

  // A refused replay leaves the account's next, freshly signed call alone.
  EXPECT_EQ(call(second, std::to_string(now() + 1)).body, kOk);
}

TEST_F(ReplayTest, TimestampsOutsideTheWindowAreRefused) {
  Gateway gw(db_, windowOf300s());
  const std::int64_t t = now();
  // The edges leave a second or two for the clock to move between here and the gateway.
  const struct {
    // With 2 s of drift, t - 298 is 300 s old and still passes, while t + 303 is 301 s ahead and
    // still fails. The twenty-digit value overflows a signed 64-bit integer.
    std::string timestamp;
    const char* body;
  } cases[] = {
      {std::to_string(t - 298), kOk},
      {std::to_string(t + 298), kOk},
      {std::to_string(t - 303), kBadSign},
      {std::to_string(t + 303), kBadSign},
      {"4102444800", kBadSign},
      {"1000000000", kBadSign},
      {"0", kBadSign},
      {"soon", kBadSign},
      {std::to_string(t) + ".0", kBadSign},
      {"-" + std::to_string(t), kBadSign},
      {"99999999999999999999", kBadSign},
  };
  for (const auto& c : cases) EXPECT_EQ(call(gw, c.timestamp).body, c.body) << c.timestamp;
}

TEST_F(ReplayTest, WithoutAWindowTimestampsAndRepeatsPass) {
  Gateway gw(db_);
  // The second value repeats the first, so its sign is reused; the last is not a number.
  for (const std::string ts : {"1000000000", "1000000000", "soon"}) {
    EXPECT_EQ(call(gw, ts).body, kOk) << ts;
  }
}

}  // namespace
}  // namespace e2e
