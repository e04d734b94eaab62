#pragma once
// The YAML configuration reader: finds the process's configuration file,
// parses it once on the first key read, and answers dotted key-path look-ups
// ("databases.redis") with the YAML node found there. Beside it: conversion of
// a node to text or JSON, and scans of a mapping into a record or a map.
//
//   auto& cfg = platform::config::Process();
//   cfg.SetFileName("./etc/config.yaml");
//   platform::config::Lookup redis = cfg.Get("databases.redis");
//   if (!redis.error.empty()) { /* file missing or not valid YAML */ }
//   std::string pools = redis.node ? platform::config::ToText(*redis.node) : "";
//
// Key paths name nested mappings, parts joined by "."; keys compare exactly.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <boost/json/value.hpp>

namespace platform::config {

// The name the process gives its configuration file.
inline constexpr std::string_view kDefaultFileName = "./etc/config.yaml";

// The outcome of reading the document or a key: the node found (nothing when
// the key is absent), or the error that kept the file from being read.
struct Lookup {
  std::optional<YAML::Node> node;
  std::string error;  // empty on success
};

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Names the file to look for (see Locate); the file is read on the next key
  // read. Forgets anything read before.
  void SetFileName(std::string name);
  // Reads exactly this file, without searching, on the next key read.
  void SetPath(std::filesystem::path path);
  // Uses this YAML text as the document.
  void SetText(std::string yaml);

  // The whole document (a null node for an empty file). Thread-safe.
  [[nodiscard]] Lookup Root();
  // The node at a dotted key path; nothing when any part is missing or a part
  // on the way is not a mapping. Thread-safe.
  [[nodiscard]] Lookup Get(std::string_view keyPath);

 private:
  enum class Source { kSearch, kPath, kText };
  Lookup loadLocked();

  std::mutex mu_;
  Source source_ = Source::kSearch;
  std::string name_{kDefaultFileName};
  std::filesystem::path path_;
  std::string text_;
  std::optional<Lookup> loaded_;  // set once the source has been read
};

// The process-wide configuration, named by the process at start.
Config& Process();

// The directories searched for the configuration file: the working directory,
// then the directory holding the executable.
std::vector<std::filesystem::path> SearchDirectories();

// Finds the configuration file `name`: first `name` itself (relative to the
// working directory), then in each of `dirs` in turn `dir/name`,
// `dir/config/name` and `dir/manifest/config/name`. The first regular file
// wins. On failure `error` names the file and lists the directories searched.
std::optional<std::filesystem::path> Locate(std::string_view name,
                                            std::span<const std::filesystem::path> dirs,
                                            std::string& error);

// The node at a dotted key path below `root`, or nothing.
std::optional<YAML::Node> Find(const YAML::Node& root, std::string_view keyPath);

// JSON form of a node. Plain scalars are typed as YAML reads them: integers
// (decimal, 0x, 0o) become int64 (a decimal too large for it a double),
// floats double, true/false booleans, null and ~ null; quoted scalars and
// everything else stay text. Mappings and sequences convert member by member.
boost::json::value ToJson(const YAML::Node& node);

// Text form of a node: a scalar's text as written, the empty text for null,
// the compact JSON text of a mapping or sequence.
std::string ToText(const YAML::Node& node);

// Whether a mapping key names a record member: equal once every ASCII
// character other than a letter or digit is removed from both (other bytes
// stay) and letters are compared without regard to case.
bool KeyNamesMember(std::string_view key, std::string_view member);

// One member of a record for ScanRecord: its name and what to do with the
// value found for it.
struct Field {
  std::string_view name;
  std::function<void(const YAML::Node&)> set;
};

// Scans a mapping into a record: each key that names a field (KeyNamesMember)
// hands its value to that field; other keys are ignored. A null node or an
// empty scalar sets nothing and is no error. Returns the error text (empty on
// success) when the node is a non-empty scalar or a sequence.
[[nodiscard]] std::string ScanRecord(const YAML::Node& node, std::span<const Field> fields);

// Scans a mapping into a map from key text to node, with the same rules for
// null, empty and unconvertible nodes as ScanRecord.
[[nodiscard]] std::string ScanMap(const YAML::Node& node, std::map<std::string, YAML::Node>& out);

}  // namespace platform::config
