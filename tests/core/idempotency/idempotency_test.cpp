// The key syntax and the request fingerprint of idempotency keys.
#include "core/idempotency/idempotency.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using idempotency::Fingerprint;
using idempotency::ParseKey;

TEST(IdempotencyKey, Syntax) {
  // The limit of 255 counts the key itself: with its two quotes this one is 257 characters long
  // and still accepted, and one more k is too many.
  const std::string longest(255, 'k');
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {{"order-42"}, "order-42"},
      {{" order-42\t"}, "order-42"},  // blanks around the value are not part of it
      {{"!~\"x{}"}, "!~\"x{}"},       // any visible ASCII character
      {{longest}, longest},
      {{std::string(256, 'k')}, std::nullopt},
      {{""}, std::nullopt},
      {{"   "}, std::nullopt},
      {{"two words"}, std::nullopt},
      {{"caf\xC3\xA9"}, std::nullopt},  // not ASCII
      {{"tab\there"}, std::nullopt},
      {{"a", "b"}, std::nullopt},  // two headers: which one?
      // the quoted form of the draft: "…" with \" and \\ escapes
      {{"\"8e03978e-40d5\""}, "8e03978e-40d5"},
      {{"\"with blank\""}, "with blank"},
      {{R"("q\"b\\s")"}, R"(q"b\s)"},
      {{"\"\""}, std::nullopt},
      {{"\"open"}, std::nullopt},
      {{"\""}, std::nullopt},
      {{R"("bad\n")"}, std::nullopt},
      {{R"("in"side")"}, std::nullopt},
      {{"\"" + longest + "\""}, longest},
      {{"\"" + longest + "k\""}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The views point into c.values, which lives longer than the call.
    const std::vector<std::string_view> values(c.values.begin(), c.values.end());
    EXPECT_EQ(ParseKey(values), c.key) << c.values.front();
  }
}

// A retry must give the same fingerprint as the first request, and a different request must not.
TEST(IdempotencyKey, FingerprintCoversTheRequestButNotItsSignature) {
  const std::string base = Fingerprint("POST", "/p", "appid=a&x=1", "{\"q\":1}");
  EXPECT_EQ(base.size(), 64u);
  // The signing parameters change with every retry; they are left out.
  EXPECT_EQ(Fingerprint("POST", "/p", "sign=AB&appid=a&timestamp=17&x=1", "{\"q\":1}"), base);
  // %73 is the letter s, so parameter names are percent-decoded before the signing ones are left
  // out.
  EXPECT_EQ(Fingerprint("POST", "/p", "appid=a&x=1&%73ign=CD", "{\"q\":1}"), base);
  struct Case {
    const char* what;
    std::string fingerprint;
  };
  // Each row changes one thing against base. The last one moves the query into the path, so the
  // joined characters are the same and only a boundary between the parts tells the two apart.
  const Case differ[] = {
      {"method", Fingerprint("GET", "/p", "appid=a&x=1", "{\"q\":1}")},
      {"path", Fingerprint("POST", "/q", "appid=a&x=1", "{\"q\":1}")},
      {"query value", Fingerprint("POST", "/p", "appid=a&x=2", "{\"q\":1}")},
      {"query order", Fingerprint("POST", "/p", "x=1&appid=a", "{\"q\":1}")},
      {"body", Fingerprint("POST", "/p", "appid=a&x=1", "{\"q\":2}")},
      {"no body", Fingerprint("POST", "/p", "appid=a&x=1", "")},
      {"parts run together", Fingerprint("POST", "/pappid=a&x=1", "", "{\"q\":1}")},
  };
  for (const Case& c : differ) EXPECT_NE(c.fingerprint, base) << c.what;
}

// Names match in any case, as content-encoding shows. Content-Length and Transfer-Encoding
// describe how one message was sent, so they cannot be kept for another.
TEST(IdempotencyKey, KeptHeaders) {
  for (const char* kept : {"Content-Type", "content-encoding", "ETag", "Cache-Control"}) {
    EXPECT_TRUE(idempotency::KeptHeader(kept)) << kept;
  }
  for (const char* dropped : {"Date", "Server", "Trace-ID", "Content-Length", "Transfer-Encoding", "Set-Cookie",
                              "Connection", "X-Balance-Remaining"}) {
    EXPECT_FALSE(idempotency::KeptHeader(dropped)) << dropped;
  }
}

}  // namespace
