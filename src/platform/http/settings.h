#pragma once
// The HTTP server's settings and how they are read from the configuration
// document: the top-level section `server` (else `httpserver`), or its
// sub-section `default` when it has one. Keys match without regard to case
// and separators ("read_timeout", "ReadTimeout", "read-timeout").
//
//   YAML::Node root = YAML::Load("server:\n  address: \":8080\"\n  readTimeout: 30s\n");
//   http::ServerSettings s = http::ParseServerSettings(root);   // throws on a bad value
//
// Sizes are bytes, or a number with a unit b, k/kb, m/mb, g/gb (any case,
// multiples of 1024). Durations are "10s", "250ms", "1m30s" and the like;
// a bare number means seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace platform::http {

struct ServerSettings {
  // Listening addresses: "host:port", ":port" (all interfaces) or "port".
  std::vector<std::string> Address{":0"};
  std::uint64_t ClientMaxBodySize = 8 * 1024 * 1024;
  std::chrono::milliseconds ReadTimeout{60'000};
  std::chrono::milliseconds IdleTimeout{60'000};
  std::uint64_t MaxHeaderBytes = 10240;
  bool KeepAlive = true;
  // The wait before a request is forwarded.
  std::chrono::milliseconds ForwardDelay{10'000};
  // I/O threads; 0 in the file means the number of cores.
  unsigned Threads = 0;
  // Idle backend connections kept per backend host on each I/O thread;
  // nothing: as many as the thread may open to the host (the client's cap,
  // sized from the open-files limit).
  std::optional<std::size_t> MaxIdleConnsPerHost;
  // The `Server` reply header; empty sends none.
  std::string ServerAgent = "gateway";
  // How far a signed request's timestamp may be from the clock, and half of
  // how long its sign is remembered; 0 turns both checks off.
  std::chrono::milliseconds SignatureWindow{0};
  // The caller signatures accepted: v1 (the `timestamp` and `sign` headers)
  // and v2 (an `Authorization: GW2-HMAC-SHA256 …` header bound to the
  // request). At least one is on.
  struct SignatureSchemes {
    bool v1 = true;
    bool v2 = true;
  };
  SignatureSchemes Signatures;
  // The path of the signed balance query (GET); empty: none.
  std::string BalancePath;
  // The reply header that carries the balance after a charge, read back
  // inside the billing transaction; empty sends none.
  std::string BalanceHeader;
  // The status listener's address; empty: none. Never one of the callers' ports.
  std::string AdminAddress;
  // On SIGTERM or SIGINT: how long the listeners stay open after readiness
  // turned off, and how long after the signal requests may still finish.
  std::chrono::milliseconds ShutdownDelay{0};
  std::chrono::milliseconds ShutdownTimeout{30'000};
  // How long a held slot's lease lasts unless renewed; leases are renewed,
  // and lapsed ones reaped, every third of it. Above zero.
  std::chrono::milliseconds SlotLeaseTime{30'000};
  // One JSON record per request through the process logger at info level.
  bool AccessLog = false;
  // How long an Idempotency-Key is remembered after its first call.
  std::chrono::milliseconds IdempotencyTTL{24 * 3'600'000};
  // The largest reply kept for replays; a longer one is not kept.
  std::uint64_t IdempotencyMaxBody = 1024 * 1024;
  // How long a claimed key stays claimed without its holder renewing it
  // (renewed every third of this while the call runs).
  std::chrono::milliseconds IdempotencyLease{15'000};
};

// A setting that cannot be converted; the text names the key and the value.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the server section of a configuration document. Absent keys keep
// their defaults; unknown keys are ignored. Throws SettingsError.
[[nodiscard]] ServerSettings ParseServerSettings(const YAML::Node& root);

// Every problem of the server section, one text each: values that cannot be
// converted (as ParseServerSettings would throw them) and keys that name no
// setting. Empty for a section that is entirely right.
[[nodiscard]] std::vector<std::string> CheckServerSettings(const YAML::Node& root);

// The conversions used above, for other settings of the same kinds.
// Each returns false when the text is not of that form.
[[nodiscard]] bool ParseSize(std::string_view text, std::uint64_t& out);
[[nodiscard]] bool ParseDuration(std::string_view text, std::chrono::milliseconds& out);

}  // namespace platform::http
