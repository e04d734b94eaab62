/*
 * Loads one YAML document from a searched file name, a fixed path or a given text, and caches the
 * outcome, good or bad, under the config's mutex until a setter replaces the source. Look-ups walk
 * that cached document part by part; a missing key comes back as no node with an empty error, an
 * unreadable source as an error. The free functions below work on nodes alone: they turn scalars
 * into typed JSON or text, and hand the entries of a mapping to record fields or a map.
 */
#include "platform/config/config.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json/serialize.hpp>

namespace platform::config {
namespace fs = std::filesystem;

void Config::SetFileName(std::string name) {
  std::lock_guard lock(mu_);
  source_ = Source::kSearch;
  name_ = std::move(name);
  // Nothing is read here, so a missing file shows up only as the error of the next look-up;
  // without the reset the old document would go on answering.
  loaded_.reset();
}

void Config::SetPath(fs::path path) {
  std::lock_guard lock(mu_);
  source_ = Source::kPath;
  path_ = std::move(path);
  loaded_.reset();
}

void Config::SetText(std::string yaml) {
  std::lock_guard lock(mu_);
  source_ = Source::kText;
  text_ = std::move(yaml);
  loaded_.reset();
}

namespace {

Lookup parse(const std::string& text, std::string_view origin) {
  try {
    return {YAML::Load(text), {}};
  } catch (const YAML::Exception& e) {
    return {std::nullopt,
            "cannot parse configuration file " + std::string(origin) + ": " + e.what()};
  }
}

Lookup parseFile(const fs::path& path) {
  std::error_code ec;
  std::ifstream in;
  // Opening a directory for reading can succeed on Linux, so only a regular file is opened;
  // anything else is reported below as unreadable.
  if (fs::is_regular_file(path, ec)) in.open(path, std::ios::binary);
  std::string text;
  if (in.is_open())
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    return {std::nullopt, "cannot read configuration file " + path.string()};
  }
  return parse(text, path.string());
}

}  // namespace

// Expects mu_ to be held. A failure is cached like a success: a file created after a failed read
// is not seen until a setter clears loaded_.
Lookup Config::loadLocked() {
  if (loaded_) return *loaded_;
  switch (source_) {
    case Source::kText:
      loaded_ = parse(text_, "text");
      break;
    case Source::kPath:
      loaded_ = parseFile(path_);
      break;
    case Source::kSearch: {
      std::string error;
      auto dirs = SearchDirectories();
      auto found = Locate(name_, dirs, error);
      // Only the first file found counts: if it fails to parse, its error stands and the later
      // directories are not tried.
      loaded_ = found ? parseFile(*found) : Lookup{std::nullopt, error};
      break;
    }
  }
  return *loaded_;
}

Lookup Config::Root() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

Lookup Config::Get(std::string_view keyPath) {
  std::lock_guard lock(mu_);
  Lookup doc = loadLocked();
  if (!doc.error.empty()) return doc;
  return {Find(*doc.node, keyPath), {}};
}

Config& Process() {
  static Config config;
  return config;
}

std::vector<fs::path> SearchDirectories() {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) dirs.push_back(cwd);
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) dirs.push_back(exe.parent_path());
  return dirs;
}

std::optional<fs::path> Locate(std::string_view name, std::span<const fs::path> dirs,
                               std::string& error) {
  std::error_code ec;
  const fs::path file(name);
  if (fs::is_regular_file(file, ec)) return file;
  std::string searched;
  for (const fs::path& dir : dirs) {
    for (const fs::path& base : {dir, dir / "config", dir / "manifest" / "config"}) {
      fs::path candidate = base / file;
      if (fs::is_regular_file(candidate, ec)) return candidate;
      if (!searched.empty()) searched += ", ";
      searched += base.string();
    }
  }
  error = "configuration file \"" + std::string(name) + "\" not found; searched in: " + searched;
  return std::nullopt;
}

// Takes one part per pass: "databases.redis" looks up "databases" in the root, then "redis" in the
// node found. With no dot left, substr takes the whole rest. An empty path looks up the empty key;
// it does not return the root.
std::optional<YAML::Node> Find(const YAML::Node& root, std::string_view keyPath) {
  YAML::Node node = root;
  while (true) {
    size_t dot = keyPath.find('.');
    std::string part(keyPath.substr(0, dot));
    if (!node.IsMap()) return std::nullopt;
    // The const subscript leaves the tree alone; the non-const one could add the missing key to
    // the shared document.
    YAML::Node child = static_cast<const YAML::Node&>(node)[part];
    if (!child.IsDefined()) return std::nullopt;
    // Points this handle at the child. Assigning with = would change the parent node in the
    // document, since handles share their nodes.
    node.reset(child);
    if (dot == std::string_view::npos) return node;
    keyPath.remove_prefix(dot + 1);
  }
}

namespace {

bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : c >= '0' && c < static_cast<char>('0' + base);
    if (!ok) return false;
  }
  return true;
}

// A sign goes only with decimal: "-0x10" leaves "0x10" to be checked as decimal digits and fails.
// A leading zero does not mean octal, so "0755" gives 755 while "0o755" gives 493.
std::optional<int64_t> plainInt(std::string_view s) {
  int base = 10;
  std::string_view digits = s;
  bool negative = false;
  if (s.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    digits.remove_prefix(1);
  }
  if (!isDigits(digits, base)) return std::nullopt;
  // from_chars rejects a leading '+', so that one is dropped; the '-' is put back before parsing
  // so that the lowest int64, whose magnitude alone would overflow, still converts.
  std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE][-+]?[0-9]+ )?
std::optional<double> plainFloat(std::string_view s) {
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
  size_t i = 0, mantissaDigits = 0;
  while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])))
    ++i, ++mantissaDigits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])))
      ++i, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
    if (!isDigits(rest.substr(i), 10)) return std::nullopt;
    i = rest.size();
  }
  if (i != rest.size()) return std::nullopt;
  std::string text(s[0] == '+' ? s.substr(1) : s);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

boost::json::value scalarToJson(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() != "?") return boost::json::value(text);  // quoted or explicitly tagged
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  // Integers go first, since plainFloat would take 42 as well and make it a double. The decimal
  // 9223372036854775808 overflows plainInt and falls through to plainFloat; an oversized
  // hexadecimal fails both and stays text.
  if (auto i = plainInt(text)) return *i;
  if (auto d = plainFloat(text)) return *d;
  return boost::json::value(text);
}

}  // namespace

boost::json::value ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return scalarToJson(node);
    case YAML::NodeType::Sequence: {
      boost::json::array out;
      for (const auto& item : node) out.push_back(ToJson(item));
      return out;
    }
    case YAML::NodeType::Map: {
      boost::json::object out;
      for (const auto& item : node) out[item.first.Scalar()] = ToJson(item.second);
      return out;
    }
    default:
      return nullptr;
  }
}

std::string ToText(const YAML::Node& node) {
  if (node.IsScalar()) return node.Scalar();
  if (node.IsMap() || node.IsSequence()) return boost::json::serialize(ToJson(node));
  return {};
}

namespace {

// Reduces "max_idle-Conns" to "maxidleconns". The cast to unsigned char matters because isalnum
// and tolower are undefined for negative char values.
std::string memberKey(std::string_view name) {
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      out.push_back(c);
    } else if (std::isalnum(u)) {
      out.push_back(static_cast<char>(std::tolower(u)));
    }
  }
  return out;
}

// Empty when the node can be scanned as a mapping; the error text otherwise.
std::string notMapping(const YAML::Node& node, std::string_view target) {
  if (!node.IsDefined() || node.IsNull() || node.IsMap()) return {};
  if (node.IsScalar()) {
    if (node.Scalar().empty()) return {};
    return "cannot convert text \"" + node.Scalar() + "\" into a " + std::string(target);
  }
  return "cannot convert a list into a " + std::string(target);
}

}  // namespace

bool KeyNamesMember(std::string_view key, std::string_view member) {
  return memberKey(key) == memberKey(member);
}

// The first field whose name matches takes the value, so a later field with the same reduced name
// is not set. Two keys that reduce alike, say maxIdle and max_idle, both call the same setter, in
// the mapping's order.
std::string ScanRecord(const YAML::Node& node, std::span<const Field> fields) {
  if (std::string error = notMapping(node, "record"); !error.empty()) return error;
  if (!node.IsMap()) return {};
  for (const auto& item : node) {
    std::string key = memberKey(item.first.Scalar());
    for (const Field& field : fields) {
      if (memberKey(field.name) == key) {
        field.set(item.second);
        break;
      }
    }
  }
  return {};
}

std::string ScanMap(const YAML::Node& node, std::map<std::string, YAML::Node>& out) {
  if (std::string error = notMapping(node, "map"); !error.empty()) return error;
  if (!node.IsMap()) return {};
  // The map is not cleared first, so entries under other keys survive the scan.
  for (const auto& item : node) out[item.first.Scalar()] = item.second;
  return {};
}

}  // namespace platform::config
