/*
 * Loads a YAML file into a flat map of lower-case dotted keys and answers lookups by key, as
 * trimmed text or as an integer. Read parses and flattens into a local map and replaces the stored
 * values under the mutex once that has succeeded, so a failed read leaves the earlier values in
 * force. Text and Int share lookup, which puts a non-empty environment variable ahead of the
 * file's entry for the bound keys. Int tries the literal parser first and falls back to a floating
 * number for unquoted text.
 */
#include "zxlog/settings.h"

#include "zxlog/logger.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

namespace zxlog {
namespace {

// The key names must stay in lower case: EnvVariableOf lowers the key it is given and compares
// exactly, so an entry with a capital would not match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kEnvBindings = {{
    {"env.alias", "ZXLOG_ALIAS"},
    {"env.level", "ZXLOG_LEVEL"},
    {"env.stdout", "ZXLOG_STDOUT"},
    {"env.file.save", "ZXLOG_FILE_SAVE"},
    {"env.file.path", "ZXLOG_FILE_PATH"},
    {"env.file.maxsize", "ZXLOG_FILE_MAXSIZE"},
    {"env.file.maxbackups", "ZXLOG_FILE_MAXBACKUPS"},
    {"env.file.maxage", "ZXLOG_FILE_MAXAGE"},
    {"env.file.compress", "ZXLOG_FILE_COMPRESS"},
    {"env.graylog.send", "ZXLOG_GRAYLOG_SEND"},
    {"env.graylog.address", "ZXLOG_GRAYLOG_ADDRESS"},
    {"env.graylog.caller", "ZXLOG_GRAYLOG_CALLER"},
    {"env.graylog.timeout", "ZXLOG_GRAYLOG_TIMEOUT"},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Letters give 10 to 35; 99 stands for no digit and exceeds each base used here, so the caller's
// `d >= base` test refuses it too.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Underscores only between digits (a base prefix counts as a digit).
bool underscoresOk(std::string_view s, bool prefixed) {
  // '^' means no digit seen yet, so "_1" fails while "0x_1" passes, its prefix standing in for a
  // digit.
  char saw = prefixed ? '0' : '^';
  for (char c : s) {
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      saw = '0';
    }
  }
  return saw != '_';
}

// Drops a trailing "." followed only by zeros ("100.00" gives "100").
std::string_view trimZeroDecimal(std::string_view s) {
  // The point counts only with a zero after it: "100." is returned whole and later refused for its
  // point.
  bool sawZero = false;
  for (std::size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (c == '.') return sawZero ? s.substr(0, i - 1) : s;
    if (c != '0') return s;
    sawZero = true;
  }
  return s;
}

// A YAML plain scalar that is a floating number (1.5, -.5, 2e3), truncated.
std::optional<std::int64_t> yamlFloat(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i != s.size()) return std::nullopt;
  double d = std::strtod(s.c_str(), nullptr);
  // Keeps the cast below within the int64 range, whose limit is about 9.22e18; "1e999", which
  // strtod turns into infinity, fails here as well.
  if (!(std::fabs(d) < 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Nested mappings recurse with the parent key and a dot as prefix. Keys that differ only in letter
// case fall together, and the one visited last wins.
void flatten(const YAML::Node& node, const std::string& prefix,
             std::map<std::string, std::pair<std::string, bool>>& out) {
  for (const auto& kv : node) {
    std::string key = prefix + lower(kv.first.Scalar());
    const YAML::Node& v = kv.second;
    if (v.IsMap()) {
      flatten(v, key + ".", out);
    } else if (v.IsScalar()) {
      // yaml-cpp gives a quoted scalar the tag "!", which later keeps Int from reading a quoted
      // "1.5" as a float.
      out[key] = {v.Scalar(), v.Tag() == "!"};
    } else {
      out[key] = {std::string(), false};  // null, or a sequence: no text form
    }
  }
}

}  // namespace

std::int64_t ParseIntLiteral(std::string_view text) {
  std::string_view s = trimZeroDecimal(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    prefixed = true;
    // The size test asks for a character after the prefix letter. A bare "0x" drops to the octal
    // branch, where 'x' is no octal digit, and gives 0.
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2, s.remove_prefix(2);
    } else {
      // "010" gives 8; for "0" nothing is left, which the check after the loop accepts as zero.
      base = 8, s.remove_prefix(1);
    }
  }
  if (!underscoresOk(s, prefixed)) return 0;
  std::uint64_t value = 0;
  bool anyDigit = false;
  for (char c : s) {
    if (c == '_') continue;
    int d = digitValue(c);
    if (d >= base) return 0;
    // Tests before multiplying, since unsigned arithmetic would wrap silently: value * base + d
    // fits exactly when value is at most (max - d) / base.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) /
                    static_cast<unsigned>(base)) {
      return 0;
    }
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    anyDigit = true;
  }
  // "0" alone is a decimal zero; "0x" and the like have no digits.
  if (!anyDigit && !(prefixed && base == 8 && s.empty())) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further, to 2^63; the unsigned subtraction then wraps to the
    // bit pattern of the negative number.
    if (value > kMax + 1) return 0;
    return static_cast<std::int64_t>(0 - value);
  }
  if (value > kMax) return 0;
  return static_cast<std::int64_t>(value);
}

std::string_view EnvVariableOf(std::string_view key) {
  std::string k = lower(key);
  for (const auto& [name, variable] : kEnvBindings) {
    if (name == k) return variable;
  }
  return {};
}

Config::Config(std::string path) : path_(std::move(path)) {}

std::optional<std::string> Config::Read() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return "open " + path_ + ": " + std::strerror(errno);
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return "read " + path_ + ": " + std::strerror(errno);
  std::map<std::string, std::pair<std::string, bool>> flat;
  try {
    YAML::Node root = YAML::Load(content.str());
    // An empty file loads as a null node, which is no error: flat stays empty and the earlier
    // values are cleared.
    if (root.IsMap()) {
      flatten(root, "", flat);
    } else if (!root.IsNull()) {
      return "While parsing config: " + path_ + " is not a mapping";
    }
  } catch (const YAML::Exception& e) {
    return std::string("While parsing config: ") + e.what();
  }
  std::lock_guard lock(mu_);
  values_.clear();
  for (auto& [key, v] : flat) values_[key] = Scalar{std::move(v.first), v.second};
  return std::nullopt;
}

std::optional<Config::Scalar> Config::lookup(std::string_view key) const {
  std::string k = lower(key);
  std::string_view variable = EnvVariableOf(k);
  if (!variable.empty()) {
    const char* env = std::getenv(std::string(variable).c_str());
    // Marked as quoted, so Int reads a variable as an integer literal alone: "1.5" gives 0, not 1.
    if (env != nullptr && *env != '\0') return Scalar{env, true};
  }
  std::lock_guard lock(mu_);
  auto it = values_.find(k);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Config::Text(std::string_view key) const {
  auto v = lookup(key);
  return v ? std::string(TrimSpace(v->text)) : std::string();
}

std::int64_t Config::Int(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return 0;
  // An unquoted 2e3 is no integer literal and gives 0 here, then 2000 from yamlFloat.
  if (std::int64_t i = ParseIntLiteral(v->text); i != 0 || v->quoted) return i;
  return yamlFloat(v->text).value_or(0);
}

}  // namespace zxlog
