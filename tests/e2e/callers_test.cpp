// The caller's guide's examples, taken from docs/callers.md as they stand and
// run against the built gateway: each must print the route's reply, and each
// retry loop must make its call once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Snippet {
  std::string language;
  std::string code;
};

// The fenced code blocks of `markdown` between the heading `from` and the
// next heading of the same level.
std::vector<Snippet> snippets(const std::string& markdown, const std::string& from) {
  std::vector<Snippet> out;
  std::size_t at = markdown.find("\n" + from + "\n");
  if (at == std::string::npos) return out;
  std::size_t end = markdown.find("\n## ", at + 1);
  std::istringstream in(markdown.substr(at, end == std::string::npos ? std::string::npos : end - at));
  std::string line;
  Snippet* open = nullptr;
  while (std::getline(in, line)) {
    if (open == nullptr && line.starts_with("```") && line.size() > 3) {
      open = &out.emplace_back(Snippet{line.substr(3), ""});
    } else if (open != nullptr && line == "```") {
      open = nullptr;
    } else if (open != nullptr) {
      open->code += line + "\n";
    }
  }
  return out;
}

// Runs `command` in the source tree; its standard output.
std::string run(const std::string& command, int& status) {
  std::string shell = "cd '" + RequireEnv("GATEWAY_SOURCE_DIR") + "' && " + command + " 2>&1";
  FILE* pipe = ::popen(shell.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  status = ::pclose(pipe);
  return out;
}

TEST(CallersGuide, EverySigningExampleGetsThrough) {
  const std::string guide = readFile(RequireEnv("GATEWAY_SOURCE_DIR") + "/docs/callers.md");
  std::vector<Snippet> found = snippets(guide, "## How to sign");
  const std::map<std::string, std::string> interpreters = {
      {"sh", "bash"}, {"python", "python3"}, {"javascript", "node"}};
  std::map<std::string, int> perLanguage;
  for (const Snippet& s : found) ++perLanguage[s.language];
  EXPECT_EQ(perLanguage["python"], 1);
  EXPECT_EQ(perLanguage["javascript"], 1);
  EXPECT_GE(perLanguage["sh"], 2) << "curl by hand and with scripts/sign";

  Sql sql;
  const std::string db = TestDatabase(sql);
  Backend backend([](const Seen& seen) {
    return Answer{200, {}, R"({"error_code":0,"seen":")" + seen.Header("sign") + "\"}"};
  });
  AddRoute(sql, db, {UniqueId(), "/demo/free", backend.Url()});
  const std::string secret = "guide-secret-7";
  const std::string appid = AddAccount(sql, "guide", secret, 0);
  Gateway gw(db);

  char dir[] = "/tmp/gw-guide.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Snippet& s = found[i];
    ASSERT_TRUE(interpreters.contains(s.language)) << "no way to run ```" << s.language;
    const std::string file = std::string(dir) + "/snippet" + std::to_string(i);
    std::ofstream(file) << s.code;
    const std::size_t before = backend.Count();
    int status = 0;
    std::string out = run("GATEWAY=http://127.0.0.1:" + std::to_string(gw.Port()) + " APPID=" + appid +
                              " SECRET=" + secret + " " + interpreters.at(s.language) + " " + file,
                          status);
    EXPECT_EQ(status, 0) << s.code << out;
    ASSERT_EQ(backend.Count(), before + 1) << s.code << out;
    const std::string sign = backend.Requests().back().Header("sign");
    if (out.ends_with("\n")) out.pop_back();  // curl prints the body as it came, the others add a line end
    EXPECT_EQ(out, R"({"error_code":0,"seen":")" + sign + "\"}") << s.code;
  }
  std::filesystem::remove_all(dir);
}

// Each retry loop of the guide, against a priced route whose service keeps
// the first request of each key for five seconds while one attempt waits
// two: the first attempt gets no answer (and the gateway cuts that call),
// a later one makes the call. One charge, and the loop prints the reply.
TEST(CallersGuide, EveryRetryLoopIsChargedOnceAndPrintsTheReply) {
  const std::string guide = readFile(RequireEnv("GATEWAY_SOURCE_DIR") + "/docs/callers.md");
  std::vector<Snippet> found = snippets(guide, "## Retrying safely: `Idempotency-Key`");
  const std::map<std::string, std::string> interpreters = {
      {"sh", "bash"}, {"python", "python3"}, {"javascript", "node"}};
  std::map<std::string, int> perLanguage;
  for (const Snippet& s : found) ++perLanguage[s.language];
  EXPECT_EQ(perLanguage, (std::map<std::string, int>{{"javascript", 1}, {"python", 1}, {"sh", 1}}));

  Sql sql;
  const std::string db = TestDatabase(sql);
  std::mutex mu;
  std::set<std::string> keys;
  Backend backend([&](const Seen& seen) {
    const std::string key = seen.Header("Idempotency-Key");
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = keys.insert(key).second;
    }
    if (first) std::this_thread::sleep_for(std::chrono::seconds(5));
    return Answer{200, {}, R"({"error_code":0,"key":")" + key + "\"}"};
  });
  AddRoute(sql, db, {UniqueId(), "/demo/priced", backend.Url(), 10});
  const std::string secret = "guide-secret-8";
  const std::string appid = AddAccount(sql, "guide", secret, 1000);
  Gateway gw(db);

  char dir[] = "/tmp/gw-guide.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Snippet& s = found[i];
    ASSERT_TRUE(interpreters.contains(s.language)) << "no way to run ```" << s.language;
    const std::string file = std::string(dir) + "/retry" + std::to_string(i);
    std::ofstream(file) << s.code;
    const std::size_t before = backend.Count();
    const std::int64_t balance = Balance(sql, appid);
    int status = 0;
    std::string out = run("GATEWAY=http://127.0.0.1:" + std::to_string(gw.Port()) + " APPID=" + appid +
                              " SECRET=" + secret + " TIMEOUT=2 " + interpreters.at(s.language) + " " + file,
                          status);
    EXPECT_EQ(status, 0) << s.code << out;
    ASSERT_GE(backend.Count(), before + 2) << s.code << out;
    const std::string key = backend.Requests().back().Header("Idempotency-Key");
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(out, R"({"error_code":0,"key":")" + key + "\"}\n") << s.code;
    EXPECT_EQ(Balance(sql, appid), balance - 10) << s.code;
  }
  std::filesystem::remove_all(dir);
}

TEST(CallersGuide, ReadmeShowsTheSameSigningToolUse) {
  const std::string root = RequireEnv("GATEWAY_SOURCE_DIR");
  std::vector<Snippet> found = snippets(readFile(root + "/docs/callers.md"), "## How to sign");
  const std::string readme = readFile(root + "/README.md");
  int withTool = 0;
  for (const Snippet& s : found) {
    if (s.code.find("scripts/sign") == std::string::npos) continue;
    ++withTool;
    EXPECT_NE(readme.find(s.code), std::string::npos) << s.code;
  }
  EXPECT_EQ(withTool, 1);
}

}  // namespace
}  // namespace e2e
