/*
 * Turns the YAML configuration into the process's MySQL handle, Redis pools and two value maps,
 * which sit in file-level variables behind read accessors. InitDatabases drives the work: readKey
 * fetches a node, a scan function converts it and hands back an error text, and InitDatabases
 * decides whether that text ends the process or is only logged. The variables are written without
 * a lock, so start-up has to be finished before other threads call the accessors.
 */
#include "common/db/db.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/json/serialize.hpp>

#include "platform/await/run.h"
#include "platform/config/config.h"
#include "platform/http/settings.h"
#include "zxbase/common/addresses.h"
#include "zxbase/common/json_value.h"
#include "zxbase/mysql/mysql.h"
#include "zxbase/redis/redis.h"
#include "zxlog/plainlog.h"
#include "zxlog/zxlog.h"

namespace db {
namespace {

// An unused Redis connection is replaced after this long.
constexpr std::chrono::seconds kRedisIdleTimeout{240};

// The accessors return references to these four, not copies. Assigning a new handle destroys the
// old one under whoever still holds a reference, so InitDatabases must not run a second time.
std::unique_ptr<zxbase::mysql::Mysql> gateWatMySql;
Mysql mysqlSettings;
ValueMap addressMap;
ValueMap morvekasta;

// The node at `keyPath`, or nothing; a configuration file that cannot be
// found or parsed ends the process.
std::optional<YAML::Node> readKey(std::string_view keyPath) {
  // Only an error text ends the process. A lookup that finds no node passes the empty optional
  // back, and each caller then applies its own default.
  platform::config::Lookup got = platform::config::Process().Get(keyPath);
  if (!got.error.empty()) {
    std::fprintf(stderr, "%s\n", got.error.c_str());
    zxlog::Exit(1);
  }
  return got.node;
}

// Scans a mapping into a map of values; the error text, empty on success.
std::string scanValues(const YAML::Node& node, ValueMap& out) {
  std::map<std::string, YAML::Node> entries;
  std::string error = platform::config::ScanMap(node, entries);
  // The copy runs whether or not ScanMap returned an error, so `out` may be partly filled when a
  // text comes back. A key already in `out` is overwritten.
  for (const auto& [key, value] : entries) out[key] = ToValue(value);
  return error;
}

}  // namespace

zxbase::Value ToValue(const YAML::Node& node) { return zxbase::FromJson(platform::config::ToJson(node)); }

// Works through a table of setters, each bound to one member of `out`; ScanRecord picks the setter
// for a key. A member whose key is absent keeps the value it had, which is how the struct's
// defaults survive. After an error `out` may already be partly changed.
std::string ScanMysql(const YAML::Node& node, Mysql& out) {
  auto text = [](std::string& member) {
    return [&member](const YAML::Node& n) { member = platform::config::ToText(n); };
  };
  auto integer = [](int64_t& member) {
    return [&member](const YAML::Node& n) { member = zxbase::ToInt64(ToValue(n)); };
  };
  // Setters return nothing, so a duration that does not parse is reported through this captured
  // text. Only the first is kept: with both timeouts malformed, the message names whichever was
  // scanned first.
  std::string durationError;
  auto duration = [&durationError](std::string_view key, std::chrono::milliseconds& member) {
    // Capturing `member` by reference binds to the field of `out` itself, not to the outer
    // lambda's parameter, so the setter stays valid after the outer lambda returns. `key` is a
    // view and needs text that outlives the scan, as the literals below do.
    return [&durationError, key, &member](const YAML::Node& n) {
      const std::string text = platform::config::ToText(n);
      if (!platform::http::ParseDuration(text, member) && durationError.empty()) {
        durationError = std::string(key) + ": \"" + text + "\" is not a duration such as 5s, 250ms or 5";
      }
    };
  };
  const platform::config::Field fields[] = {
      {"Address", text(out.Address)},
      {"UserName", text(out.UserName)},
      {"PassWord", text(out.PassWord)},
      {"DBName", text(out.DBName)},
      {"MaxOpenConns", integer(out.MaxOpenConns)},
      {"MaxIdleConns", integer(out.MaxIdleConns)},
      {"ConnectTimeout", duration("connectTimeout", out.ConnectTimeout)},
      {"QueryTimeout", duration("queryTimeout", out.QueryTimeout)},
      {"UnknownCharges", text(out.UnknownCharges)},
  };
  std::string error = platform::config::ScanRecord(node, fields);
  // An error of the record as a whole takes precedence over a malformed duration.
  return error.empty() ? durationError : error;
}

// Stops at the first bad pool. Pools are visited in name order, so those sorting before it are
// already in `out` when the error text comes back.
std::string ScanSentinels(const YAML::Node& node, zxbase::redis::SentinelMap& out) {
  std::map<std::string, YAML::Node> pools;
  if (std::string error = platform::config::ScanMap(node, pools); !error.empty()) return error;
  for (const auto& [name, entry] : pools) {
    const std::string where = "databases.sentinel." + name + ": ";
    zxbase::redis::Sentinels sentinels;
    std::string listError;
    // A null node is accepted here and leaves the list empty, so it is reported below as missing
    // addresses, not as a wrong form.
    auto addresses = [&sentinels, &listError](const YAML::Node& n) {
      if (n.IsSequence()) {
        for (const YAML::Node& a : n) sentinels.addresses.push_back(platform::config::ToText(a));
      } else if (n.IsScalar()) {
        sentinels.addresses = zxbase::SplitAddresses(platform::config::ToText(n));
      } else if (!n.IsNull()) {
        listError = "addresses is neither a list nor a text";
      }
    };
    const platform::config::Field fields[] = {
        {"Master", [&sentinels](const YAML::Node& n) { sentinels.master = platform::config::ToText(n); }},
        {"Addresses", addresses},
    };
    if (std::string error = platform::config::ScanRecord(entry, fields); !error.empty()) return where + error;
    if (!listError.empty()) return where + listError;
    if (sentinels.master.empty()) return where + "no master name (master: <the name the Sentinels monitor>)";
    // Empty entries go before the emptiness check, so a list holding nothing but empty texts is
    // refused like a missing one.
    std::erase_if(sentinels.addresses, [](const std::string& a) { return a.empty(); });
    if (sentinels.addresses.empty()) return where + "no Sentinel addresses (addresses: [host:port, ...])";
    out[name] = std::move(sentinels);
  }
  return "";
}

std::unique_ptr<zxbase::mysql::Mysql> NewMysql(const Mysql& settings) {
  auto handle = std::make_unique<zxbase::mysql::Mysql>();
  handle->Address = settings.Address;
  handle->UserName = settings.UserName;
  handle->PassWord = settings.PassWord;
  if (handle->PassWord.empty()) {
    // getenv gives null for an unset variable, which a std::string must not be assigned from; the
    // password then stays empty.
    if (const char* password = std::getenv("GATEWAY_MYSQL_PASSWORD")) handle->PassWord = password;
  }
  handle->DBName = settings.DBName;
  handle->MaxOpenConns = settings.MaxOpenConns;
  handle->MaxIdleConns = settings.MaxIdleConns;
  handle->ConnectTimeout = settings.ConnectTimeout;
  handle->QueryTimeout = settings.QueryTimeout;
  return handle;
}

void InitDatabases() {
  std::optional<YAML::Node> redis = readKey("databases.redis");
  std::chrono::milliseconds redisTimeout = kRedisTimeout;
  if (std::optional<YAML::Node> node = readKey("databases.redisTimeout")) {
    const std::string text = platform::config::ToText(*node);
    // Zero parses as a duration but is refused as well: "0s" ends the process just as unreadable
    // text does.
    if (!platform::http::ParseDuration(text, redisTimeout) || redisTimeout <= std::chrono::milliseconds::zero()) {
      zxlog::PlainFatal("databases.redisTimeout: \"" + text + "\" is not a positive duration such as 2s or 500ms");
    }
  }
  zxbase::redis::SentinelMap sentinels;
  if (std::optional<YAML::Node> node = readKey("databases.sentinel")) {
    if (std::string error = ScanSentinels(*node, sentinels); !error.empty()) zxlog::PlainFatal(error);
  }
  // The pools have to be set up before the loop below, because FindMaster is given only a pool's
  // name.
  zxbase::redis::InitRedisBySize(redis ? platform::config::ToText(*redis) : "", kRedisIdleTimeout, redisTimeout,
                                 sentinels);
  for (const auto& [pool, entry] : sentinels) {
    auto [master, why] = platform::RunToCompletion(zxbase::redis::FindMaster(pool));
    // PlainFatal does not return, so `*master` further down is reached only when a master was
    // found.
    if (!master) {
      zxlog::PlainFatal("databases.sentinel." + pool + ": no Sentinel names a master \"" + entry.master + "\" (" + why +
                        ")");
    }
    zxlog::PlainLine("redis pool " + pool + ": master \"" + entry.master + "\" at " + *master + ", told by its Sentinels");
  }

  Mysql settings;
  std::optional<YAML::Node> mysql = readKey("databases.mysql");
  // The error is held back until the address map is stored, so a complaint about addressMap is
  // still logged before a bad MySQL section ends the process. An absent section is no error and
  // leaves the default settings.
  std::string mysqlError = mysql ? ScanMysql(*mysql, settings) : "";

  ValueMap addresses;
  if (std::optional<YAML::Node> node = readKey("addressMap")) {
    if (std::string error = scanValues(*node, addresses); !error.empty()) {
      zxlog::PlainLine("addressMap ignored: " + error);
    }
  }
  addressMap = std::move(addresses);

  if (!mysqlError.empty()) zxlog::PlainFatal("mysql配置异常 " + mysqlError);

  if (std::optional<YAML::Node> node = readKey("morvekasta")) {
    // Scanned into a local map and moved over only on success, so a failed scan never shows in the
    // shared map.
    ValueMap entries;
    if (std::string error = scanValues(*node, entries); !error.empty()) {
      zxlog::PlainFatal("morvekasta配置异常 " + error);
    }
    morvekasta = std::move(entries);
  }

  // Kept as configured: a password taken from the environment goes into the handle only, and
  // MysqlSettings() still shows it empty.
  mysqlSettings = settings;
  gateWatMySql = OpenMysql(settings);
  // A single server that is down is waited for (connections are opened on
  // demand); a cluster none of whose nodes is synced is a misconfiguration
  // or an outage that needs an operator.
  if (gateWatMySql->Clustered() && gateWatMySql->Writer().empty()) {
    zxlog::PlainFatal(NoWriterText(settings.Address));
  }
  zxlog::PlainLine("初始化Mysql完成");
}

std::unique_ptr<zxbase::mysql::Mysql> OpenMysql(const Mysql& settings) {
  std::unique_ptr<zxbase::mysql::Mysql> handle = NewMysql(settings);
  // Init's failures do not reach the caller, so a returned handle is no proof of a connection.
  // InitDatabases therefore asks a cluster's handle for its Writer() afterwards.
  platform::RunToCompletion(handle->Init());
  return handle;
}

std::string NoWriterText(const std::string& addresses) {
  return "mysql cluster " + addresses +
         ": no listed node is synced (wsrep_local_state 4, wsrep_ready ON, wsrep_cluster_status "
         "Primary) or none answers";
}

zxbase::mysql::Mysql& GateWatMySql() {
  // Ends the process with a clear message where a dereference of the null handle would be
  // undefined behaviour.
  if (!gateWatMySql) zxlog::PlainFatal("GateWatMySql used before InitDatabases");
  return *gateWatMySql;
}

// Has no such guard: before InitDatabases it returns the struct's defaults.
const Mysql& MysqlSettings() { return mysqlSettings; }

const ValueMap& AddressMap() { return addressMap; }

const ValueMap& Morvekasta() { return morvekasta; }

}  // namespace db
