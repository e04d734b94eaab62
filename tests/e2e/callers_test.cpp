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

// What runs the guide's examples of each language.
const std::map<std::string, std::string> kInterpreters = {{"sh", "bash"}, {"python", "python3"}, {"javascript", "node"}};

std::map<std::string, int> perLanguage(const std::vector<Snippet>& found) {
  std::map<std::string, int> out;
  for (const Snippet& s : found) ++out[s.language];
  return out;
}

// A folder of the test's own, removed with the object.
struct TempDir {
  TempDir() {
    if (::mkdtemp(path) == nullptr) throw std::runtime_error("mkdtemp failed");
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  char path[22] = "/tmp/gw-guide.XXXXXX";
};

// Runs `s` from a file in `dir` with the environment assignments `env`; its
// output, and its exit status in `status` (-1 when no interpreter runs its language).
std::string runSnippet(const Snippet& s, const TempDir& dir, std::size_t i, const std::string& env, int& status) {
  const auto interpreter = kInterpreters.find(s.language);
  if (interpreter == kInterpreters.end()) {
    status = -1;
    return "no way to run ```" + s.language;
  }
  const std::string file = std::string(dir.path) + "/snippet" + std::to_string(i);
  std::ofstream(file) << s.code;
  return run(env + " " + interpreter->second + " " + file, status);
}

TEST(CallersGuide, EverySigningExampleGetsThrough) {
  const std::string guide = readFile(RequireEnv("GATEWAY_SOURCE_DIR") + "/docs/callers.md");
  std::vector<Snippet> found = snippets(guide, "## How to sign");
  std::map<std::string, int> languages = perLanguage(found);
  EXPECT_EQ(languages["python"], 1);
  EXPECT_EQ(languages["javascript"], 1);
  EXPECT_GE(languages["sh"], 2) << "curl by hand and with scripts/sign";

  Sql sql;
  const std::string db = TestDatabase(sql);
  Backend backend([](const Seen& seen) {
    return Answer{200, {}, R"({"error_code":0,"seen":")" + seen.Header("sign") + "\"}"};
  });
  AddRoute(sql, db, {UniqueId(), "/demo/free", backend.Url()});
  const std::string secret = "guide-secret-7";
  const std::string appid = AddAccount(sql, "guide", secret, 0);
  Gateway gw(db);

  const TempDir dir;
  const std::string env =
      "GATEWAY=http://127.0.0.1:" + std::to_string(gw.Port()) + " APPID=" + appid + " SECRET=" + secret;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Snippet& s = found[i];
    const std::size_t before = backend.Count();
    int status = 0;
    std::string out = runSnippet(s, dir, i, env, status);
    ASSERT_NE(status, -1) << out;
    EXPECT_EQ(status, 0) << s.code << out;
    ASSERT_EQ(backend.Count(), before + 1) << s.code << out;
    const std::string sign = backend.Requests().back().Header("sign");
    if (out.ends_with("\n")) out.pop_back();  // curl prints the body as it came, the others add a line end
    EXPECT_EQ(out, R"({"error_code":0,"seen":")" + sign + "\"}") << s.code;
  }
}

// The v2 examples, against a gateway that accepts only v2 and remembers
// nonces: each call reaches the route with its query and body as signed.
TEST(CallersGuide, EveryV2SigningExampleGetsThrough) {
  const std::string guide = readFile(RequireEnv("GATEWAY_SOURCE_DIR") + "/docs/callers.md");
  std::vector<Snippet> found = snippets(guide, "## Signature v2: signing the request");
  EXPECT_EQ(perLanguage(found), (std::map<std::string, int>{{"javascript", 1}, {"python", 1}, {"sh", 1}}));

  Sql sql;
  const std::string db = TestDatabase(sql);
  Backend backend([](const Seen& seen) { return Answer{200, {}, R"({"error_code":0,"body":)" + seen.body + "}"}; });
  AddRoute(sql, db, {UniqueId(), "/demo/free", backend.Url()});
  const std::string secret = "guide-secret-v2";
  const std::string appid = AddAccount(sql, "guide", secret, 0);
  Gateway::Options options;
  options.serverLines = "  signatures: [v2]\n  signatureWindow: 300s\n";
  Gateway gw(db, options);

  const TempDir dir;
  const std::string env =
      "GATEWAY=http://127.0.0.1:" + std::to_string(gw.Port()) + " APPID=" + appid + " SECRET=" + secret;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Snippet& s = found[i];
    const std::size_t before = backend.Count();
    int status = 0;
    std::string out = runSnippet(s, dir, i, env, status);
    ASSERT_NE(status, -1) << out;
    EXPECT_EQ(status, 0) << s.code << out;
    ASSERT_EQ(backend.Count(), before + 1) << s.code << out;
    const Seen seen = backend.Requests().back();
    EXPECT_EQ(seen.target, "/demo/free?appid=" + appid + "&lang=zh") << s.code;
    EXPECT_TRUE(seen.Header("Authorization").starts_with("GW2-HMAC-SHA256 ")) << s.code;
    if (out.ends_with("\n")) out.pop_back();
    EXPECT_EQ(out, R"({"error_code":0,"body":{"q":1}})") << s.code;
  }
}

// Each retry loop of the guide, against a priced route whose service keeps
// the first request of each key for five seconds while one attempt waits
// two: the first attempt gets no answer (and the gateway cuts that call),
// a later one makes the call. One charge, and the loop prints the reply.
TEST(CallersGuide, EveryRetryLoopIsChargedOnceAndPrintsTheReply) {
  const std::string guide = readFile(RequireEnv("GATEWAY_SOURCE_DIR") + "/docs/callers.md");
  std::vector<Snippet> found = snippets(guide, "## Retrying safely: `Idempotency-Key`");
  EXPECT_EQ(perLanguage(found), (std::map<std::string, int>{{"javascript", 1}, {"python", 1}, {"sh", 1}}));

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

  const TempDir dir;
  const std::string env = "GATEWAY=http://127.0.0.1:" + std::to_string(gw.Port()) + " APPID=" + appid +
                          " SECRET=" + secret + " TIMEOUT=2";
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Snippet& s = found[i];
    const std::size_t before = backend.Count();
    const std::int64_t balance = Balance(sql, appid);
    int status = 0;
    std::string out = runSnippet(s, dir, i, env, status);
    ASSERT_NE(status, -1) << out;
    EXPECT_EQ(status, 0) << s.code << out;
    ASSERT_GE(backend.Count(), before + 2) << s.code << out;
    const std::string key = backend.Requests().back().Header("Idempotency-Key");
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(out, R"({"error_code":0,"key":")" + key + "\"}\n") << s.code;
    EXPECT_EQ(Balance(sql, appid), balance - 10) << s.code;
  }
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
