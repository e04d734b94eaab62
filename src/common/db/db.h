#pragma once
// Start-up of the stores: InitDatabases reads the process configuration
// ("databases.redis", "databases.mysql", "addressMap", "morvekasta"),
// creates the Redis pools, builds the process's MySQL handle and keeps the
// address map and the morvekasta map. All three values are written once,
// during start-up, and only read afterwards.
//
//   platform::config::Process().SetFileName("./etc/config.yaml");
//   db::InitDatabases();  // ends the process on a malformed section
//   zxbase::mysql::RowList routes =
//       platform::RunToCompletion(db::GateWatMySql().Query("SELECT * FROM front_proxy"));
//   auto it = db::AddressMap().find(segment);
//   std::string business = it == db::AddressMap().end() ? "" : zxbase::ToText(it->second);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <yaml-cpp/node/node.h>

#include "zxbase/common/value.h"
#include "zxbase/redis/redis.h"

namespace zxbase::mysql {
class Mysql;
}

namespace db {

// The settings of "databases.mysql". Keys name members when they are equal
// once everything but ASCII letters and digits is removed and case ignored
// (user_name, userName and USERNAME all name UserName).
struct Mysql {
  std::string Address;  // host:port, or several joined by "," (the nodes of a Galera cluster)
  std::string UserName;
  std::string PassWord;  // empty: taken from GATEWAY_MYSQL_PASSWORD
  std::string DBName;
  int64_t MaxOpenConns = 0;  // 0 or less: the handle's default (30)
  int64_t MaxIdleConns = 0;  // 0 or less: the handle's default (6)
  // Durations written as the server's forwardDelay ("5s", "250ms", a bare
  // number of seconds); 0: the handle's defaults (5s and 10s).
  std::chrono::milliseconds ConnectTimeout{0};  // opening a connection
  std::chrono::milliseconds QueryTimeout{0};    // one statement, waiting for a connection included
  // The journal of charges whose outcome stayed unknown (common/journal),
  // relative to the working directory unless absolute.
  std::string UnknownCharges = "unknown-charges.jsonl";
};

using ValueMap = std::map<std::string, zxbase::Value, std::less<>>;

// The deadline of each Redis command when "databases.redisTimeout" is absent.
inline constexpr std::chrono::milliseconds kRedisTimeout{2000};

// Reads the process configuration and starts the stores, in this order: Redis
// pools from "databases.redis" and "databases.sentinel" (240 s idle time-out,
// each command's deadline "databases.redisTimeout", a duration such as 2s or
// 500ms, default kRedisTimeout; a value that is not a positive duration ends
// the process; no connection yet), and for each pool with Sentinels the
// master they name (none: the process ends with "databases.sentinel.<pool>:
// no Sentinel names a master ...", status 1); "databases.mysql" scanned; AddressMap; a failed scan ends
// the process ("mysql配置异常 <error>", status 1); Morvekasta (on failure
// "morvekasta配置异常 <error>", status 1); the MySQL handle built and
// initialised (its connection failures are logged, not fatal); the line
// "初始化Mysql完成". With several nodes in "databases.mysql.address" (a
// Galera cluster) start-up ends with status 1 and NoWriterText when no node
// is synced within connectTimeout. The handle's first connection is made on a context of
// its own, run here until it is done. A configuration file that cannot be found or parsed
// ends the process with the error on standard error and status 1.
// Call once, on the start-up thread.
void InitDatabases();

// NewMysql, then initialised on a context of its own, run here until done
// (Init: its connection failures are logged, not returned). Start-up only.
[[nodiscard]] std::unique_ptr<zxbase::mysql::Mysql> OpenMysql(const Mysql& settings);

// Why a cluster (its addresses as configured) cannot be written to.
[[nodiscard]] std::string NoWriterText(const std::string& addresses);

// The process's MySQL handle. Only after InitDatabases.
zxbase::mysql::Mysql& GateWatMySql();
// The "databases.mysql" settings the handle was made with. Only after InitDatabases.
const Mysql& MysqlSettings();
// The "addressMap" entries; empty before InitDatabases.
const ValueMap& AddressMap();
// The "morvekasta" entries; empty before InitDatabases.
const ValueMap& Morvekasta();

// A MySQL handle with these settings, not yet initialised; an empty password
// is taken from the environment variable GATEWAY_MYSQL_PASSWORD.
[[nodiscard]] std::unique_ptr<zxbase::mysql::Mysql> NewMysql(const Mysql& settings);

// Scans a "databases.mysql" node into `out` (see Mysql); texts are taken as
// written, integers through zxbase::ToInt64, durations as the server's.
// Returns the error text, empty on success; a null node leaves `out` as it is.
[[nodiscard]] std::string ScanMysql(const YAML::Node& node, Mysql& out);

// Scans "databases.sentinel", a mapping from pool name to {master: name,
// addresses: [host:port, ...]} (the addresses may also be one text joined by
// ","), into `out`. Returns the error text, empty on success: a form that is
// not such a mapping, or a pool without a master name or without addresses.
[[nodiscard]] std::string ScanSentinels(const YAML::Node& node, zxbase::redis::SentinelMap& out);

// A configuration value as the maps hold it: plain integers int64, floats
// double, true/false bool, null no value, other scalars text, mappings and
// lists their JSON text.
zxbase::Value ToValue(const YAML::Node& node);

}  // namespace db
