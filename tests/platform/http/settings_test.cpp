/*
 * Feeds short YAML texts to the settings parser and compares the returned fields, or the thrown
 * SettingsError, with what each text should give. Most tests go through ParseServerSettings, which
 * stops at bad input by throwing; CheckServerSettings returns the problems as a list instead, and
 * ParseDuration reports failure through its bool result. The tests share no state, so they can run
 * in any order. Tables of cases carry the input text into the failure message, because one test
 * body covers many inputs.
 */
#include "platform/http/settings.h"

#include <thread>

#include <gtest/gtest.h>

namespace http = platform::http;
using std::chrono::milliseconds;

TEST(ServerSettings, DefaultsWithoutSection) {
  // A document with some other section but no server section is valid and yields the defaults, not
  // an error.
  auto s = http::ParseServerSettings(YAML::Load("databases:\n  mysql: {}\n"));
  EXPECT_EQ(s.Address, std::vector<std::string>{":0"});
  // 8388608 is 8 * 1024 * 1024, the default that the address rows of the next test expect as well.
  EXPECT_EQ(s.ClientMaxBodySize, 8388608u);
  EXPECT_EQ(s.ReadTimeout, milliseconds(60000));
  EXPECT_EQ(s.IdleTimeout, milliseconds(60000));
  EXPECT_EQ(s.MaxHeaderBytes, 10240u);
  EXPECT_TRUE(s.KeepAlive);
  EXPECT_EQ(s.ForwardDelay, milliseconds(10000));
  // hardware_concurrency may return 0 when the count is unknown, so the floor of 1 keeps at least
  // one thread.
  EXPECT_EQ(s.Threads, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_FALSE(s.ServerAgent.empty());
  EXPECT_FALSE(s.MaxIdleConnsPerHost.has_value());
}

TEST(ServerSettings, SectionChoiceAndKeyMatching) {
  struct Case {
    const char* yaml;
    std::vector<std::string> address;
    std::uint64_t body;
  };
  // The first rows fix which section wins: server beats httpserver, and a nested default map beats
  // the keys beside it. A bare port gains a colon, so 8080 becomes ":8080", and addresses may be a
  // YAML list or one comma-separated string with spaces trimmed. Keys match whatever their case
  // and whether words are joined by "_", "-", "." or nothing. Size units ignore case and count in
  // 1024s, so 2k is 2048.
  const Case cases[] = {
      {"server:\n  address: \":8080\"\n", {":8080"}, 8388608},
      {"server:\n  Address: 8080\n", {":8080"}, 8388608},
      {"httpserver:\n  address: 127.0.0.1:81\n", {"127.0.0.1:81"}, 8388608},
      {"server:\n  address: \":1\"\nhttpserver:\n  address: \":2\"\n", {":1"}, 8388608},
      {"server:\n  address: \":1\"\n  default:\n    address: \":3\"\n", {":3"}, 8388608},
      {"server:\n  address: \":1,127.0.0.1:2, [::1]:3\"\n", {":1", "127.0.0.1:2", "[::1]:3"}, 8388608},
      {"server:\n  address: [\":1\", \"2\"]\n", {":1", ":2"}, 8388608},
      {"server:\n  client_max_body_size: 10\n", {":0"}, 10},
      {"server:\n  CLIENT-MAX-BODY-SIZE: 2k\n", {":0"}, 2048},
      {"server:\n  clientMaxBodySize: 3MB\n", {":0"}, 3 * 1024 * 1024},
      {"server:\n  client.max.body.size: 1Gb\n", {":0"}, 1024ull * 1024 * 1024},
      {"server:\n  clientMaxBodySize: 5b\n", {":0"}, 5},
  };
  for (const auto& c : cases) {
    auto s = http::ParseServerSettings(YAML::Load(c.yaml));
    EXPECT_EQ(s.Address, c.address) << c.yaml;
    EXPECT_EQ(s.ClientMaxBodySize, c.body) << c.yaml;
  }
}

TEST(ServerSettings, DurationsSizesAndOthers) {
  // Units add up within one value: 1m30s is 60000 + 30000 = 90000 ms.
  auto s = http::ParseServerSettings(YAML::Load(R"(
server:
  readTimeout: 30s
  idle_timeout: 1m30s
  forwardDelay: 250ms
  maxHeaderBytes: 1k
  keepAlive: false
  threads: 3
  serverAgent: test-agent
  max_idle_conns_per_host: 64
)"));
  EXPECT_EQ(s.ReadTimeout, milliseconds(30000));
  EXPECT_EQ(s.IdleTimeout, milliseconds(90000));
  EXPECT_EQ(s.ForwardDelay, milliseconds(250));
  EXPECT_EQ(s.MaxHeaderBytes, 1024u);
  EXPECT_FALSE(s.KeepAlive);
  EXPECT_EQ(s.Threads, 3u);
  EXPECT_EQ(s.ServerAgent, "test-agent");
  // An empty optional never equals a number, so this also proves that the value was set.
  EXPECT_EQ(s.MaxIdleConnsPerHost, 64u);

  // A number without a unit counts as seconds, so "5" is 5000 ms, and fractions are kept to the
  // millisecond. Zero is a valid duration at this level; settings that need more refuse it
  // themselves.
  const std::pair<const char*, milliseconds> durations[] = {
      {"0s", milliseconds(0)}, {"5", milliseconds(5000)}, {"1.5s", milliseconds(1500)}, {"2h", milliseconds(7200000)}};
  for (const auto& [text, want] : durations) {
    milliseconds got{};
    ASSERT_TRUE(http::ParseDuration(text, got)) << text;
    EXPECT_EQ(got, want) << text;
  }
}

// A bare number of seconds has the same upper bound as the same time in any
// other unit; past it the millisecond count would not fit.
TEST(ServerSettings, DurationsOutOfRangeAreRefusedInEverySpelling) {
  // Each of the first two rows pairs one time in seconds with the same time in milliseconds, and
  // both spellings must get the same verdict. The all-nines rows have at least 20 digits, more
  // than a 64-bit integer holds even before scaling.
  const std::pair<const char*, bool> cases[] = {
      {"4611686018427", true},             {"4611686018427000ms", true},
      {"8888888888888888", false},         {"8888888888888888000ms", false},
      {"99999999999999999999", false},     {"99999999999999999999s", false},
      {"9999999999999999999999h", false},
  };
  for (const auto& [text, accepted] : cases) {
    // Starts at -1 so that an accepted parse which never wrote its result would fail the
    // comparison below.
    milliseconds got{-1};
    EXPECT_EQ(http::ParseDuration(text, got), accepted) << text;
    if (accepted) {
      EXPECT_EQ(got, milliseconds(4611686018427000)) << text;
    }
  }
}

TEST(ServerSettings, UnconvertibleValuesAreClearErrors) {
  // Negative and fractional counts are refused, not clamped or rounded, and a section that is
  // plain text instead of a map is an error too.
  const char* cases[] = {
      "server:\n  readTimeout: soon\n",
      "server:\n  clientMaxBodySize: 10xb\n",
      "server:\n  maxHeaderBytes: -1\n",
      "server:\n  keepAlive: maybe\n",
      "server:\n  threads: many\n",
      "server:\n  maxIdleConnsPerHost: -1\n",
      "server:\n  maxIdleConnsPerHost: 2.5\n",
      "server: just-text\n",
  };
  for (const char* yaml : cases) {
    try {
      (void)http::ParseServerSettings(YAML::Load(yaml));
      // Records the failure without leaving the loop, so the remaining inputs are still tried.
      ADD_FAILURE() << "accepted: " << yaml;
    } catch (const http::SettingsError& e) {
      // The message has to name the section, so that a reader can find the bad entry in the
      // configuration.
      EXPECT_NE(std::string(e.what()).find("server"), std::string::npos) << e.what();
    }
  }
}

TEST(ServerSettings, BalanceHeaderIsOffUnlessSetToAHeaderName) {
  EXPECT_EQ(http::ParseServerSettings(YAML::Load("server: {}\n")).BalanceHeader, "");
  EXPECT_EQ(http::ParseServerSettings(YAML::Load("server:\n  balance_header: X-Balance-Remaining\n")).BalanceHeader,
            "X-Balance-Remaining");
  for (const char* bad : {"\"X Balance\"", "\"X-Balance:\"", "\"Bal\\u00e4nce\""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)http::ParseServerSettings(YAML::Load(std::string("server:\n  balanceHeader: ") + bad + "\n")),
                 http::SettingsError);
  }
}

TEST(ServerSettings, SignatureWindowIsOffUnlessSet) {
  // Zero stands for off here, so an absent key and a zero window look the same to callers.
  EXPECT_EQ(http::ParseServerSettings(YAML::Load("server: {}\n")).SignatureWindow, milliseconds(0));
  EXPECT_EQ(http::ParseServerSettings(YAML::Load("server:\n  signature_window: 5m\n")).SignatureWindow,
            milliseconds(300'000));
  EXPECT_THROW((void)http::ParseServerSettings(YAML::Load("server:\n  signatureWindow: later\n")),
               http::SettingsError);
}

TEST(ServerSettings, SignatureSchemesDefaultToBothAndTakeAListOfV1AndV2) {
  const auto defaults = http::ParseServerSettings(YAML::Load("server: {}\n")).Signatures;
  EXPECT_TRUE(defaults.v1);
  EXPECT_TRUE(defaults.v2);
  // Names ignore case, repeats collapse, and a list or a comma-separated string both work. Setting
  // the key replaces the default pair: [v2] turns v1 off.
  const struct {
    const char* value;
    bool v1;
    bool v2;
  } cases[] = {{"[v2]", false, true}, {"[V1]", true, false}, {"\"v1, v2\"", true, true}, {"[v2, v2]", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto set = http::ParseServerSettings(YAML::Load(std::string("server:\n  signatures: ") + c.value + "\n"));
    EXPECT_EQ(set.Signatures.v1, c.v1);
    EXPECT_EQ(set.Signatures.v2, c.v2);
  }
  // An empty choice is an error instead of switching both schemes off, and one unknown name
  // rejects the whole list even beside a valid v1.
  for (const char* bad : {"[]", "\"\"", "[v3]", "[v1, md5]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)http::ParseServerSettings(YAML::Load(std::string("server:\n  signatures: ") + bad + "\n")),
                 http::SettingsError);
  }
}

TEST(ServerSettings, BalancePathIsOffUnlessSetToAPath) {
  EXPECT_EQ(http::ParseServerSettings(YAML::Load("server: {}\n")).BalancePath, "");
  // A trailing slash is dropped, so "/v1/balance/" is stored as "/v1/balance". An explicit empty
  // string means the same as leaving the key out.
  const struct {
    const char* value;
    const char* path;
  } cases[] = {{"/balance", "/balance"}, {"/v1/balance/", "/v1/balance"}, {"\"\"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(http::ParseServerSettings(YAML::Load(std::string("server:\n  balance_path: ") + c.value + "\n"))
                  .BalancePath,
              c.path);
  }
  // These lack the leading slash, carry a query string, or contain a space.
  for (const char* bad : {"balance", "\"/balance?appid=a\"", "\"/a b\""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)http::ParseServerSettings(YAML::Load(std::string("server:\n  balancePath: ") + bad + "\n")),
                 http::SettingsError);
  }
}

TEST(ServerSettings, SlotLeaseTimeIsADurationAboveZero) {
  EXPECT_EQ(http::ParseServerSettings(YAML::Load("server: {}\n")).SlotLeaseTime, milliseconds(30'000));
  EXPECT_EQ(http::ParseServerSettings(YAML::Load("server:\n  slot_lease_time: 2s\n")).SlotLeaseTime,
            milliseconds(2'000));
  // "0s" parses as a duration, so its refusal comes from the above-zero rule of this setting.
  for (const char* bad : {"0s", "-1s", "soon"}) {
    EXPECT_THROW((void)http::ParseServerSettings(YAML::Load(std::string("server:\n  slotLeaseTime: ") + bad + "\n")),
                 http::SettingsError)
        << bad;
  }
}

TEST(ServerSettings, IdempotencyKeys) {
  const auto defaults = http::ParseServerSettings(YAML::Load("server: {}\n"));
  EXPECT_EQ(defaults.IdempotencyTTL, milliseconds(24 * 3'600'000));
  EXPECT_EQ(defaults.IdempotencyMaxBody, 1024u * 1024u);
  EXPECT_EQ(defaults.IdempotencyLease, milliseconds(15'000));
  // Uses a different key spelling for each of the three settings; 64k is 64 * 1024 bytes.
  const auto set = http::ParseServerSettings(
      YAML::Load("server:\n  idempotencyTTL: 2h\n  idempotency-max-body: 64k\n  idempotency_lease: 3s\n"));
  EXPECT_EQ(set.IdempotencyTTL, milliseconds(7'200'000));
  EXPECT_EQ(set.IdempotencyMaxBody, 64u * 1024u);
  EXPECT_EQ(set.IdempotencyLease, milliseconds(3'000));
  for (const char* bad : {"idempotencyTTL: 0s", "idempotencyTTL: soon", "idempotencyLease: -1s",
                          "idempotencyMaxBody: lots"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)http::ParseServerSettings(YAML::Load(std::string("server:\n  ") + bad + "\n")),
                 http::SettingsError);
  }
}

TEST(ServerSettings, StatusListenerAndShutdown) {
  auto defaults = http::ParseServerSettings(YAML::Load("server:\n  address: \":8080\"\n"));
  EXPECT_EQ(defaults.AdminAddress, "");
  EXPECT_EQ(defaults.ShutdownDelay, milliseconds(0));
  EXPECT_EQ(defaults.ShutdownTimeout, milliseconds(30000));
  EXPECT_FALSE(defaults.AccessLog);

  auto s = http::ParseServerSettings(
      YAML::Load("server:\n  address: \":8080\"\n  admin_address: 8100\n  shutdownDelay: 5s\n  shutdownTimeout: 1m\n"
                 "  access-log: yes\n"));
  EXPECT_EQ(s.AdminAddress, ":8100");
  EXPECT_EQ(s.ShutdownDelay, milliseconds(5000));
  EXPECT_EQ(s.ShutdownTimeout, milliseconds(60000));
  EXPECT_TRUE(s.AccessLog);

  // Port 0 lets the system choose both ports, so they never collide.
  EXPECT_EQ(http::ParseServerSettings(YAML::Load("server:\n  adminAddress: \"127.0.0.1:0\"\n")).AdminAddress,
            "127.0.0.1:0");
  // A clash is judged by port even when the hosts differ, since ":8080" has no host and so also
  // covers 127.0.0.1. The second row clashes with the second address in the list, once the bare
  // 8080 has become ":8080".
  const char* sharedPort[] = {
      "server:\n  address: \":8080\"\n  adminAddress: \"127.0.0.1:8080\"\n",
      "server:\n  address: \"127.0.0.1:81, :8080\"\n  adminAddress: 8080\n",
  };
  for (const char* yaml : sharedPort) {
    EXPECT_THROW((void)http::ParseServerSettings(YAML::Load(yaml)), http::SettingsError) << yaml;
  }
}

TEST(ServerSettings, CheckReportsEveryProblem) {
  EXPECT_TRUE(http::CheckServerSettings(YAML::Load("server:\n  address: \":8080\"\n  threads: 2\n")).empty());
  // Three of the four keys are faulty; the bare 30 is a valid number of seconds and must not be
  // reported. The misspelt "adress" is deliberate, to show that unknown keys are noticed.
  const auto problems = http::CheckServerSettings(YAML::Load(R"(
server:
  readTimeout: soon
  adress: ":8080"
  keepAlive: maybe
  shutdownTimeout: 30
)"));
  // Must be an ASSERT, because the lines below index into the list. Problems are expected in the
  // order of the keys in the text.
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("readTimeout: \"soon\" is not a duration"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("adress: unknown key"), std::string::npos) << problems[1];
  EXPECT_NE(problems[2].find("keepAlive: \"maybe\" is not true or false"), std::string::npos) << problems[2];
}
