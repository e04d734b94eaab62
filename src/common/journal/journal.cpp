/*
 * Keeps charges of unknown outcome in a text file, one JSON object per line, and reads them back.
 * Append and Read must agree on the key names and on which keys are optional; errors come back as
 * text.
 */
#include "common/journal/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace journal {
namespace {

// Reads errno, so call it straight after the failing call, before anything else can change it.
std::string fileError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string Append(const std::string& path, const UnknownCharge& c) {
  boost::json::object o;
  o["time"] = c.time;
  o["log_id"] = c.logId;
  o["thread"] = c.thread;
  o["server_started"] = c.serverStarted;
  if (!c.node.empty()) o["node"] = c.node;
  o["appid"] = c.appid;
  o["url"] = c.url;
  o["price"] = c.price;
  o["trace"] = c.trace;
  const std::string line = boost::json::serialize(o) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return fileError("cannot open", path);
  // One write of the whole line on an O_APPEND descriptor puts it at the current end of the file,
  // even when another process has appended since the open.
  const ssize_t n = ::write(fd, line.data(), line.size());
  std::string error;
  if (n != static_cast<ssize_t>(line.size())) {
    error = n < 0 ? fileError("cannot write", path) : "short write to " + path;
  }
  ::close(fd);
  return error;
}

std::vector<UnknownCharge> Read(const std::string& path, std::string& error) {
  std::vector<UnknownCharge> out;
  std::ifstream in(path);
  if (!in) {
    // A file that does not exist yet means no charges were recorded, which is an empty result
    // without an error.
    if (errno != ENOENT) error = fileError("cannot read", path);
    return out;
  }
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Empty lines are counted too, so the number in an error matches the line in the file.
    ++number;
    if (line.empty()) continue;
    try {
      // A line that does not parse or lacks a required key throws and is skipped, while the lines
      // after it are still read. Only the first such error is kept, and only if `error` came in
      // empty.
      const boost::json::object o = boost::json::parse(line).as_object();
      UnknownCharge c;
      c.time = o.at("time").as_string();
      c.logId = o.at("log_id").to_number<std::int64_t>();
      c.thread = o.at("thread").to_number<std::uint64_t>();
      c.serverStarted = o.at("server_started").to_number<std::int64_t>();
      // Append leaves this key out when the node is empty, so at() would reject valid lines.
      if (const boost::json::value* node = o.if_contains("node")) c.node = node->as_string();
      c.appid = o.at("appid").as_string();
      c.url = o.at("url").as_string();
      c.price = o.at("price").to_number<std::int64_t>();
      c.trace = o.at("trace").as_string();
      out.push_back(std::move(c));
    } catch (const std::exception& e) {
      if (error.empty()) error = path + " line " + std::to_string(number) + ": " + e.what();
    }
  }
  return out;
}

}  // namespace journal
