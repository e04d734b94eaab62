/*
 * Walks one configuration in order: the logger file, the main document, the server section, the
 * "morvekasta" map, Redis, then MySQL. The steps append their findings to one shared vector, and a
 * step that fails mostly lets the next go on, so that one run reports as much as it can. Only a
 * main document that cannot be loaded ends the walk, since the later steps read from its root.
 * Store probes run on detached threads under withDeadline, so a store that hangs costs a bounded
 * wait and one line of text.
 */
#include "core/check/check.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <yaml-cpp/yaml.h>

#include "common/db/db.h"
#include "core/router/router.h"
#include "platform/await/run.h"
#include "platform/config/config.h"
#include "platform/http/settings.h"
#include "zxbase/common/addresses.h"
#include "zxbase/mysql/mysql.h"
#include "zxbase/redis/redis.h"
#include "zxlog/logger.h"
#include "zxlog/plainlog.h"
#include "zxlog/zxlog.h"

namespace check {
namespace {

// Runs `probe` on a thread of its own and waits up to kStoreDeadline for its
// problems. A probe still running after that is left behind (see check.h).
std::optional<std::vector<std::string>> withDeadline(std::function<std::vector<std::string>()> probe) {
  // Owned by both sides through a shared_ptr: when the wait gives up and this function returns, a
  // late probe still has a live mutex and result to write to. Locals captured by reference would
  // be gone by then.
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    std::optional<std::vector<std::string>> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, probe = std::move(probe)] {
    std::vector<std::string> found = probe();
    std::lock_guard lock(shared->mu);
    shared->result = std::move(found);
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  // The predicate also covers a probe that finished before the wait began. After a timeout the
  // result is still nullopt, which callers must tell apart from an empty vector: that one means
  // the probe ended and found nothing wrong.
  shared->done.wait_for(lock, kStoreDeadline, [&] { return shared->result.has_value(); });
  return shared->result;
}

std::string deadlineText() { return "no answer within " + std::to_string(kStoreDeadline.count()) + "s"; }

void checkLoggerFile(std::vector<std::string>& problems) {
  const std::string path(zxlog::kConfigPath);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;  // the logger's defaults apply
  std::ifstream in(path);
  if (!in) {
    problems.push_back("cannot read logging configuration file " + path);
    return;
  }
  // Parsed only for the exception: the document is dropped, so this tests the syntax and not the
  // settings in it.
  try {
    (void)YAML::Load(in);
  } catch (const YAML::Exception& e) {
    problems.push_back("cannot parse logging configuration file " + path + ": " + e.what());
  }
}

void checkRedis(const YAML::Node& root, std::vector<std::string>& problems) {
  std::optional<YAML::Node> node = platform::config::Find(root, "databases.redis");
  zxbase::redis::SentinelMap sentinels;
  if (std::optional<YAML::Node> section = platform::config::Find(root, "databases.sentinel")) {
    if (std::string error = db::ScanSentinels(*section, sentinels); !error.empty()) {
      problems.push_back(error);
      return;
    }
  }
  // Must come after the Sentinel scan and before the probes: FindMaster and FindPool below look up
  // by name what is set up here. Without a databases.redis node the text is empty, and the
  // Sentinel entries are still passed on.
  zxbase::redis::InitRedisBySize(node ? platform::config::ToText(*node) : "", std::chrono::seconds(240), kStoreDeadline,
                                 sentinels);
  for (const auto& [name, entry] : sentinels) {
    // Name and entry are copied into the probe, which may outlive the map and this frame.
    auto named = withDeadline([name, entry] {
      auto [master, why] = platform::RunToCompletion(zxbase::redis::FindMaster(name));
      if (master) return std::vector<std::string>{};
      return std::vector<std::string>{"databases.sentinel." + name + ": no Sentinel names a master \"" + entry.master +
                                      "\" (" + why + ")"};
    });
    if (!named) named = {"databases.sentinel." + name + ": " + deadlineText()};
    if (!named->empty()) {
      problems.insert(problems.end(), named->begin(), named->end());
      // The PING below uses "other" as well, so going on would report the same trouble twice. A
      // failure under another name moves on to the next entry.
      if (name == "other") return;
    }
  }
  std::shared_ptr<zxbase::redis::Pool> pool = zxbase::redis::FindPool("other");
  if (!pool || (!pool->Address() && !pool->SentinelsOf())) {
    problems.push_back("databases.redis: no address for the pool \"other\" that the slot lists use");
    return;
  }
  // Relies on the test above: a pool without an address has Sentinels here, so the dereference
  // holds.
  const std::string where =
      "redis " + (pool->Address() ? *pool->Address() : "master \"" + pool->SentinelsOf()->master + "\"") + ": ";
  auto answer = withDeadline([where] {
    boost::asio::io_context io;
    bool answered = false;
    // Stopped once answered: a connection retired at its deadline would keep the context running.
    boost::asio::co_spawn(
        io,
        [&answered]() -> boost::asio::awaitable<void> {
          std::vector<std::string> ping{"PING"};
          answered = co_await zxbase::redis::Command("other", "check", std::move(ping)) != nullptr;
        },
        [&io](const std::exception_ptr&) { io.stop(); });
    // An exception in the coroutine reaches the same completion handler, which stops the context
    // with answered still false, so it is reported as a failed PING.
    io.run();
    if (answered) return std::vector<std::string>{};
    return std::vector<std::string>{where + "PING failed"};
  });
  if (!answer) answer = {where + deadlineText()};
  problems.insert(problems.end(), answer->begin(), answer->end());
}

void checkMysql(const YAML::Node& root, std::vector<std::string>& problems) {
  db::Mysql settings;
  if (std::optional<YAML::Node> node = platform::config::Find(root, "databases.mysql")) {
    if (std::string error = db::ScanMysql(*node, settings); !error.empty()) {
      problems.push_back("databases.mysql: " + error);
      return;
    }
  }
  // A cluster's writer is waited for within connectTimeout: here within the check's own deadline.
  constexpr std::chrono::milliseconds kWriterWait = kStoreDeadline / 2;
  // The division is done in whole seconds: 5 / 2 gives 2 s, so kWriterWait is 2000 ms and about 3
  // s remain for the queries. With several addresses, a timeout of 500 ms is kept while 0 or 10000
  // ms becomes 2000 ms; a single address keeps its configured value.
  if (zxbase::SplitAddresses(settings.Address).size() > 1 &&
      (settings.ConnectTimeout <= std::chrono::milliseconds::zero() || settings.ConnectTimeout > kWriterWait)) {
    settings.ConnectTimeout = kWriterWait;
  }
  const std::string where = "mysql " + settings.Address + ": ";
  auto answer = withDeadline([settings, where]() mutable {
    std::unique_ptr<zxbase::mysql::Mysql> db = db::OpenMysql(settings);
    if (db->Clustered() && db->Writer().empty()) return std::vector<std::string>{db::NoWriterText(settings.Address)};
    // Asked before the route table, so that a server out of reach is reported as such and not as a
    // fault in the table.
    if (!platform::RunToCompletion(db->Query("SELECT 1"))) return std::vector<std::string>{where + "cannot connect or query"};
    return router::CheckRouteTable(*db);
  });
  if (!answer) answer = {where + deadlineText()};
  problems.insert(problems.end(), answer->begin(), answer->end());
}

}  // namespace

std::vector<std::string> CheckConfiguration() {
  // The store layers' own lines go to standard error; standard output is for problems.
  static zxlog::Logger storeLines;
  // The logger is static because its address is handed over here and a probe left behind may still
  // write lines after this function has returned.
  zxlog::RedirectPlainLines(&storeLines);

  std::vector<std::string> problems;
  checkLoggerFile(problems);

  auto& config = platform::config::Process();
  config.SetFileName(std::string(platform::config::kDefaultFileName));
  platform::config::Lookup document = config.Root();
  if (!document.error.empty()) {
    problems.push_back(document.error);
    return problems;
  }
  const YAML::Node root = document.node.value_or(YAML::Node());
  for (std::string& p : platform::http::CheckServerSettings(root)) problems.push_back(std::move(p));
  if (std::optional<YAML::Node> node = platform::config::Find(root, "morvekasta")) {
    std::map<std::string, YAML::Node> entries;
    // The entries themselves are not used; only the scan's error counts.
    if (std::string error = platform::config::ScanMap(*node, entries); !error.empty()) {
      problems.push_back("morvekasta: " + error);
    }
  }
  checkRedis(root, problems);
  checkMysql(root, problems);
  return problems;
}

}  // namespace check
