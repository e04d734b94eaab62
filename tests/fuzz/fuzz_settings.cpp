// The configuration's own readers: sizes, durations, and the matching of
// setting keys to member names, alone and through the server section.
// Input: a value text, NUL, a key.

#include <chrono>
#include <string>

#include <yaml-cpp/yaml.h>

#include "fuzz_input.h"
#include "platform/config/config.h"
#include "platform/http/settings.h"

namespace http = platform::http;
namespace config = platform::config;

namespace {

// `key` as another writer might spell it: letters in the other case, a
// separator after each character.
std::string respelled(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
    out += '_';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [text, key] = fuzz::Split<2>(data, size);

  std::uint64_t bytes = 0;
  if (http::ParseSize(text, bytes)) {
    std::uint64_t again = 0;
    fuzz::Check(http::ParseSize(std::to_string(bytes), again) && again == bytes, "a size reads back as bytes");
  }
  std::chrono::milliseconds d{};
  if (http::ParseDuration(text, d)) {
    fuzz::Check(d.count() >= 0, "a duration is never negative");
    std::chrono::milliseconds again{};
    fuzz::Check(http::ParseDuration(std::to_string(d.count()) + "ms", again) && again == d,
                "a duration reads back in milliseconds");
  }

  fuzz::Check(config::KeyNamesMember(key, key), "a key names its own member");
  fuzz::Check(config::KeyNamesMember(respelled(key), key), "case and separators do not matter");
  fuzz::Check(config::KeyNamesMember(text, key) == config::KeyNamesMember(key, text), "matching is symmetric");

  // The whole server section with this one setting: a clear error or a value, nothing else.
  YAML::Node root;
  root["server"][std::string(key)] = std::string(text);
  try {
    (void)http::ParseServerSettings(root);
  } catch (const http::SettingsError&) {
  }
  return 0;
}
