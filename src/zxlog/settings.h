#pragma once
// The logger's configuration reader: a YAML file whose nested mappings form
// dotted keys matched without regard to letter case, plus the thirteen
// "env.*" keys bound to ZXLOG_* environment variables.
//
//   zxlog::Config c("zxlog/config.yaml");
//   if (auto err = c.Read()) { ... }         // keeps the previous contents
//   c.Text("file.path");                     // trimmed file value or ""
//   c.Text("env.file.path");                 // $ZXLOG_FILE_PATH, else the file's env.file.path
//   zxlog::ParseIntLiteral("0x1_0");         // 16
//
// Thread safety: Read() may run while other threads read values.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zxlog {

// An integer literal: optional sign, optional base prefix (0x, 0o or a
// leading 0, 0b), digits with single underscores between them; a trailing
// "." followed by zeros only is ignored. 0 for any other text or on overflow.
[[nodiscard]] std::int64_t ParseIntLiteral(std::string_view text);

// The environment variable bound to an "env.*" key ("env.file.maxSize" gives
// "ZXLOG_FILE_MAXSIZE"), or the empty view for any other key.
[[nodiscard]] std::string_view EnvVariableOf(std::string_view key);

class Config {
 public:
  explicit Config(std::string path);

  [[nodiscard]] const std::string& Path() const { return path_; }

  // Reads the file. On failure (missing, unreadable, malformed) the contents
  // read before stay in force and the failure's text is returned.
  [[nodiscard]] std::optional<std::string> Read();

  // The value of `key` as trimmed text: for an "env.*" key its variable when
  // set and not empty, else the file's value; "" when absent or not a scalar.
  [[nodiscard]] std::string Text(std::string_view key) const;
  // The value of `key` as an integer: a text read with ParseIntLiteral, a
  // YAML floating number truncated toward zero; 0 when absent or not a number.
  [[nodiscard]] std::int64_t Int(std::string_view key) const;

 private:
  struct Scalar {
    std::string text;
    bool quoted = false;  // written as a quoted YAML string
  };
  [[nodiscard]] std::optional<Scalar> lookup(std::string_view key) const;

  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, Scalar> values_;  // lower-case dotted key -> scalar
};

}  // namespace zxlog
