/*
 * Turns the server section of a YAML document into a ServerSettings, starting from defaults and
 * overwriting what the section names. One parser serves two callers through its report step:
 * strict loading throws at the first bad value, while checking gathers the problems and reads on.
 * Sizes, durations and lists go through small text parsers that write their result only on
 * success, so a refused value leaves the default in place. A last pass compares the ports, once
 * all keys have been read.
 */
#include "platform/http/settings.h"

#include <charconv>
#include <limits>
#include <thread>

#include "platform/config/config.h"
#include "platform/http/request.h"

namespace platform::http {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header field name: one or more token characters (RFC 9110).
bool isHeaderName(std::string_view s) {
  static constexpr std::string_view kPunct = "!#$%&'*+-.^_`|~";
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kPunct.find(c) == std::string_view::npos) return false;
  }
  return !s.empty();
}

// The leading decimal number of `s` (digits and at most one "."), consumed.
bool takeNumber(std::string_view& s, double& out) {
  std::size_t n = 0;
  bool dot = false;
  // A second dot ends the number: "1.2.3" yields 1.2 and leaves ".3". Signs and exponents are not
  // taken, so "-5" has no number at all.
  while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || (s[n] == '.' && !dot))) {
    dot = dot || s[n] == '.';
    ++n;
  }
  // A lone "." is not a number. On failure `s` is left as it was.
  if (n == 0 || (n == 1 && dot)) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, out);
  if (ec != std::errc() || ptr != s.data() + n) return false;
  s.remove_prefix(n);
  return true;
}

std::string badText(std::string_view key, std::string_view value, std::string_view expected) {
  return "server setting " + std::string(key) + ": \"" + std::string(value) + "\" is not " + std::string(expected);
}

// The section of the document that holds the server's settings.
YAML::Node section(const YAML::Node& root) {
  // An empty node reads as null, which parse() takes as "use the defaults".
  if (!root || !root.IsMap()) return {};
  YAML::Node found;
  // The first name present wins, even if both sections exist.
  for (const char* name : {"server", "httpserver"}) {
    if (root[name]) {
      found = root[name];
      break;
    }
  }
  // A nested "default" mapping replaces the section around it, so keys beside "default" are not
  // read.
  if (found && found.IsMap() && found["default"] && found["default"].IsMap()) return found["default"];
  return found;
}

// The port text of "host:port".
std::string portOf(std::string_view address) {
  // "[::1]:9000" gives "9000"; text without a colon is returned whole.
  std::size_t colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(colon + 1));
}

// Lists and mappings become empty text, which the number, size and duration parsers then refuse.
std::string scalarText(const YAML::Node& node) { return node.IsScalar() ? node.Scalar() : std::string(); }

}  // namespace

// Units are powers of 1024 in either case, and space before the unit is allowed: "512k" is 512 *
// 1024 = 524288, "1.5 KB" is 1536.
bool ParseSize(std::string_view text, std::uint64_t& out) {
  text = trim(text);
  double number = 0;
  if (!takeNumber(text, number)) return false;
  std::string unit = lower(trim(text));
  double factor = 1;
  if (unit.empty() || unit == "b") {
    factor = 1;
  } else if (unit == "k" || unit == "kb") {
    factor = 1024.0;
  } else if (unit == "m" || unit == "mb") {
    factor = 1024.0 * 1024;
  } else if (unit == "g" || unit == "gb") {
    factor = 1024.0 * 1024 * 1024;
  } else {
    return false;
  }
  double bytes = number * factor;
  // As a double the maximum rounds up to 2^64, so >= is needed to keep the cast below in range.
  if (bytes >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return false;
  // Fractions of a byte are dropped.
  out = static_cast<std::uint64_t>(bytes);
  return true;
}

// A bare number is seconds, so "60" is 60000 ms. Otherwise number and unit pairs add up: "1m30s"
// is 60000 + 30000 = 90000 ms. Spaces between the parts are refused.
bool ParseDuration(std::string_view text, std::chrono::milliseconds& out) {
  text = trim(text);
  double total = 0;  // milliseconds
  double number = 0;
  if (text.empty()) return false;
  std::string_view rest = text;
  if (takeNumber(rest, number) && rest.empty()) {
    total = number * 1000;
  } else {
    // The attempt above may have consumed the first number, so reading restarts from the whole
    // text.
    rest = text;
  }
  while (!rest.empty()) {
    // Once units are used each number needs one: "1m30" fails because the 30 has an empty unit.
    if (!takeNumber(rest, number)) return false;
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= 'a' && rest[n] <= 'z') || (rest[n] >= 'A' && rest[n] <= 'Z'))) ++n;
    std::string unit = lower(rest.substr(0, n));
    rest.remove_prefix(n);
    if (unit == "ms") {
      total += number;
    } else if (unit == "s") {
      total += number * 1000;
    } else if (unit == "m") {
      total += number * 60'000;
    } else if (unit == "h") {
      total += number * 3'600'000;
    } else {
      return false;
    }
  }
  // Half the maximum leaves a wide margin for rounding in the double before the cast.
  if (total > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)) return false;
  // Parts of a millisecond are dropped, so "0.5ms" becomes 0.
  out = std::chrono::milliseconds(static_cast<std::int64_t>(total));
  return true;
}

namespace {

// Reads the section. With `problems` every problem is added there (unknown
// keys included) and reading goes on; without, the first bad value throws.
ServerSettings parse(const YAML::Node& root, std::vector<std::string>* problems) {
  // May throw or return, so code after a call must also be right when reading goes on; that is why
  // the branches then skip the assignment.
  auto report = [problems](std::string text) {
    if (!problems) throw SettingsError(text);
    problems->push_back(std::move(text));
  };
  ServerSettings s;
  s.Threads = std::max(1u, std::thread::hardware_concurrency());
  YAML::Node sec = section(root);
  // A missing or empty section is valid and means the defaults.
  if (!sec || sec.IsNull()) return s;
  if (!sec.IsMap()) {
    report("server settings: the section is not a mapping");
    return s;
  }

  for (const auto& kv : sec) {
    std::string key = kv.first.Scalar();
    const YAML::Node& value = kv.second;
    auto is = [&](std::string_view member) { return config::KeyNamesMember(key, member); };
    auto bad = [&](std::string_view expected) { report(badText(key, scalarText(value), expected)); };
    std::string text = scalarText(value);
    // A key without a value keeps its default.
    if (value.IsNull()) continue;
    if (is("Address")) {
      std::vector<std::string> parts;
      auto addText = [&](std::string_view all) {
        while (!all.empty()) {
          std::size_t comma = all.find(',');
          std::string_view part = trim(all.substr(0, comma));
          all = comma == std::string_view::npos ? std::string_view{} : all.substr(comma + 1);
          if (!part.empty()) parts.emplace_back(part.find(':') == std::string_view::npos ? ":" + std::string(part)
                                                                                         : std::string(part));
        }
      };
      if (value.IsSequence()) {
        for (const auto& item : value) addText(scalarText(item));
      } else {
        addText(text);
      }
      // The configured addresses replace the default list rather than add to it; a value with no
      // usable part leaves it alone.
      if (!parts.empty()) s.Address = std::move(parts);
    } else if (is("ClientMaxBodySize") || is("MaxHeaderBytes") || is("IdempotencyMaxBody")) {
      std::uint64_t bytes = 0;
      if (!ParseSize(text, bytes)) {
        bad("a size such as 8388608, 512k or 8MB");
        continue;
      }
      (is("MaxHeaderBytes")       ? s.MaxHeaderBytes
       : is("IdempotencyMaxBody") ? s.IdempotencyMaxBody
                                  : s.ClientMaxBodySize) = bytes;
    } else if (is("IdempotencyTTL") || is("IdempotencyLease")) {
      std::chrono::milliseconds d{};
      // Compared after parsing, so a value that truncates to 0 ms, such as "0.4ms", is refused
      // along with "0".
      if (!ParseDuration(text, d) || d <= std::chrono::milliseconds::zero()) {
        bad("a duration above zero such as 24h, 10m or 30s");
        continue;
      }
      (is("IdempotencyTTL") ? s.IdempotencyTTL : s.IdempotencyLease) = d;
    } else if (is("ReadTimeout") || is("IdleTimeout") || is("ForwardDelay") || is("ShutdownDelay") ||
               is("ShutdownTimeout")) {
      std::chrono::milliseconds d{};
      // Zero is accepted for these, unlike the durations above.
      if (!ParseDuration(text, d)) {
        bad("a duration such as 60s, 250ms or 60");
        continue;
      }
      (is("ReadTimeout")       ? s.ReadTimeout
       : is("IdleTimeout")     ? s.IdleTimeout
       : is("ForwardDelay")    ? s.ForwardDelay
       : is("ShutdownDelay")   ? s.ShutdownDelay
                               : s.ShutdownTimeout) = d;
    } else if (is("SlotLeaseTime")) {
      std::chrono::milliseconds d{};
      if (!ParseDuration(text, d) || d <= std::chrono::milliseconds::zero()) {
        bad("a duration above zero such as 30s");
        continue;
      }
      s.SlotLeaseTime = d;
    } else if (is("KeepAlive") || is("AccessLog")) {
      std::string b = lower(trim(text));
      bool& flag = is("KeepAlive") ? s.KeepAlive : s.AccessLog;
      if (b == "true" || b == "yes" || b == "on" || b == "1") {
        flag = true;
      } else if (b == "false" || b == "no" || b == "off" || b == "0") {
        flag = false;
      } else {
        bad("true or false");
      }
    } else if (is("Threads")) {
      unsigned n = 0;
      std::string_view t = trim(text);
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // The end pointer must reach the end of the text, so "4x" is refused; an unsigned target
      // refuses "-1".
      if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || n > 1024) {
        bad("a number of threads from 0 to 1024");
      } else if (n > 0) {
        // Zero is valid and keeps the hardware thread count set at the start.
        s.Threads = n;
      }
    } else if (is("MaxIdleConnsPerHost")) {
      std::size_t n = 0;
      std::string_view t = trim(text);
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || n > 100000) {
        bad("a number of connections from 0 to 100000");
        continue;
      }
      s.MaxIdleConnsPerHost = n;
    } else if (is("ServerAgent")) {
      // Taken untrimmed. When it is empty, Session::Run() adds no Server header.
      s.ServerAgent = text;
    } else if (is("SignatureWindow")) {
      // Parses straight into the setting, which works because ParseDuration() writes nothing on
      // failure.
      if (!ParseDuration(text, s.SignatureWindow)) bad("a duration such as 300s or 5m");
    } else if (is("BalanceHeader")) {
      std::string_view name = trim(text);
      // An empty name is allowed and stored; anything else must be a valid field name.
      if (!name.empty() && !isHeaderName(name)) {
        bad("a header name such as X-Balance-Remaining");
        continue;
      }
      s.BalanceHeader = std::string(name);
    } else if (is("Signatures")) {
      // Both start off, so the list states the full choice: [v2] alone turns v1 off.
      ServerSettings::SignatureSchemes schemes{false, false};
      bool known = true;
      auto addScheme = [&](std::string_view all) {
        while (!all.empty()) {
          std::size_t comma = all.find(',');
          const std::string name = lower(trim(all.substr(0, comma)));
          all = comma == std::string_view::npos ? std::string_view{} : all.substr(comma + 1);
          if (name == "v1") {
            schemes.v1 = true;
          } else if (name == "v2") {
            schemes.v2 = true;
          } else if (!name.empty()) {
            known = false;
          }
        }
      };
      if (value.IsSequence()) {
        for (const auto& item : value) addScheme(scalarText(item));
      } else {
        addScheme(text);
      }
      // One unknown name refuses the whole list, and so does a list that selects nothing.
      if (!known || (!schemes.v1 && !schemes.v2)) {
        report("server setting " + key + ": expected a list of v1 and v2 such as [v1, v2] or [v2]");
        continue;
      }
      s.Signatures = schemes;
    } else if (is("BalancePath")) {
      std::string_view path = trim(text);
      // Must be a bare path: a query, a fragment or a space is refused.
      if (!path.empty() && (!path.starts_with('/') || path.find_first_of("?# ") != std::string_view::npos)) {
        bad("a path such as /balance");
        continue;
      }
      s.BalancePath = path.empty() ? std::string() : NormalisePath(RemoveDotSegments(path));
    } else if (is("AdminAddress")) {
      std::string_view a = trim(text);
      // A bare port gets its colon, so "9090" becomes ":9090"; empty stays empty and skips the
      // port check below.
      s.AdminAddress = a.empty() || a.find(':') != std::string_view::npos ? std::string(a) : ":" + std::string(a);
    } else if (problems) {
      // Unknown keys are reported only when checking; strict loading ignores them.
      problems->push_back("server setting " + key + ": unknown key");
    }
  }
  // Done after the loop because keys may come in any order.
  if (!s.AdminAddress.empty()) {
    const std::string adminPort = portOf(s.AdminAddress);
    for (const std::string& address : s.Address) {
      if (adminPort != "0" && portOf(address) == adminPort) {
        report("server setting adminAddress: \"" + s.AdminAddress + "\" uses the port of address \"" + address +
               "\"; the status listener needs a port of its own");
        // Reached only when checking; the one clash is reported once and the result is left
        // without it.
        s.AdminAddress.clear();
        break;
      }
    }
  }
  return s;
}

}  // namespace

// Throws SettingsError at the first bad value.
ServerSettings ParseServerSettings(const YAML::Node& root) { return parse(root, nullptr); }

// An empty list means no problem was found; the parsed settings themselves are discarded.
std::vector<std::string> CheckServerSettings(const YAML::Node& root) {
  std::vector<std::string> problems;
  (void)parse(root, &problems);
  return problems;
}

}  // namespace platform::http
