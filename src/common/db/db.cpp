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
#include "zxbase/common/json_value.h"
#include "zxbase/mysql/mysql.h"
#include "zxbase/redis/redis.h"
#include "zxlog/plainlog.h"
#include "zxlog/zxlog.h"

namespace db {
namespace {

// An unused Redis connection is replaced after this long.
constexpr std::chrono::seconds kRedisIdleTimeout{240};

std::unique_ptr<zxbase::mysql::Mysql> gateWatMySql;
Mysql mysqlSettings;
ValueMap addressMap;
ValueMap morvekasta;

// The node at `keyPath`, or nothing; a configuration file that cannot be
// found or parsed ends the process.
std::optional<YAML::Node> readKey(std::string_view keyPath) {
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
  for (const auto& [key, value] : entries) out[key] = ToValue(value);
  return error;
}

}  // namespace

zxbase::Value ToValue(const YAML::Node& node) { return zxbase::FromJson(platform::config::ToJson(node)); }

std::string ScanMysql(const YAML::Node& node, Mysql& out) {
  auto text = [](std::string& member) {
    return [&member](const YAML::Node& n) { member = platform::config::ToText(n); };
  };
  auto integer = [](int64_t& member) {
    return [&member](const YAML::Node& n) { member = zxbase::ToInt64(ToValue(n)); };
  };
  std::string durationError;
  auto duration = [&durationError](std::string_view key, std::chrono::milliseconds& member) {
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
  return error.empty() ? durationError : error;
}

std::unique_ptr<zxbase::mysql::Mysql> NewMysql(const Mysql& settings) {
  auto handle = std::make_unique<zxbase::mysql::Mysql>();
  handle->Address = settings.Address;
  handle->UserName = settings.UserName;
  handle->PassWord = settings.PassWord;
  if (handle->PassWord.empty()) {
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
    if (!platform::http::ParseDuration(text, redisTimeout) || redisTimeout <= std::chrono::milliseconds::zero()) {
      zxlog::PlainFatal("databases.redisTimeout: \"" + text + "\" is not a positive duration such as 2s or 500ms");
    }
  }
  zxbase::redis::InitRedisBySize(redis ? platform::config::ToText(*redis) : "", kRedisIdleTimeout, redisTimeout);

  Mysql settings;
  std::optional<YAML::Node> mysql = readKey("databases.mysql");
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
    ValueMap entries;
    if (std::string error = scanValues(*node, entries); !error.empty()) {
      zxlog::PlainFatal("morvekasta配置异常 " + error);
    }
    morvekasta = std::move(entries);
  }

  mysqlSettings = settings;
  gateWatMySql = OpenMysql(settings);
  zxlog::PlainLine("初始化Mysql完成");
}

std::unique_ptr<zxbase::mysql::Mysql> OpenMysql(const Mysql& settings) {
  std::unique_ptr<zxbase::mysql::Mysql> handle = NewMysql(settings);
  platform::RunToCompletion(handle->Init());
  return handle;
}

zxbase::mysql::Mysql& GateWatMySql() {
  if (!gateWatMySql) zxlog::PlainFatal("GateWatMySql used before InitDatabases");
  return *gateWatMySql;
}

const Mysql& MysqlSettings() { return mysqlSettings; }

const ValueMap& AddressMap() { return addressMap; }

const ValueMap& Morvekasta() { return morvekasta; }

}  // namespace db
