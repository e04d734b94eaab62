/*
 * Checks the building blocks of the GW2-HMAC-SHA256 request signature: the SHA-256 and HMAC
 * helpers, the canonical query, the six-line canonical request, the parser of the Authorization
 * header and the rule for nonces. The canonical texts are compared byte for byte, because a single
 * differing byte gives another digest. Each function is called on its own with literal input, so
 * no server is needed.
 */
#include "core/proxy/middleware/signature_v2.h"

#include <gtest/gtest.h>

#include <string>

namespace middleware {
namespace {

TEST(SignatureV2Test, DigestsMatchPublishedVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test cases 1 and 2
  EXPECT_EQ(V2Signature(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(V2Signature("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // an empty secret (a NULL key) is a key of no bytes
  EXPECT_EQ(V2Signature("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(SignatureV2Test, CanonicalQuery) {
  const struct {
    const char* raw;
    const char* canonical;
  } cases[] = {
      {"", ""},
      {"appid=app", "appid=app"},
      {"b=2&a=1&appid=app", "a=1&appid=app&b=2"},
      {"a=2&a=1&a=10", "a=1&a=10&a=2"},            // by value, byte order
      {"q=a+b&r=a%20b", "q=a%20b&r=a%20b"},        // "+" is a blank
      {"x=%7e%2D._~", "x=~-._~"},                  // unreserved stay, any case of escape
      {"x=%2f/;,*", "x=%2F%2F%3B%2C%2A"},          // all other bytes upper-case escaped
      {"k%C3%A9=%E4%B8%AD", "k%C3%A9=%E4%B8%AD"},  // UTF-8 bytes one by one
      {"flag&a=1", "a=1&flag="},                   // a pair without "="
      {"a=1&&b=2&", "a=1&b=2"},                    // empty pairs are no pairs
      {"a==1", "a=%3D1"},                          // the value runs from the first "="
      {"B=1&a=1", "B=1&a=1"},                      // names in byte order: upper case first
  };
  // Different spellings of one query have to end in the same text: in the row for unreserved bytes
  // both %7e and a plain tilde come out as a tilde.
  for (const auto& c : cases) EXPECT_EQ(CanonicalQuery(c.raw), c.canonical) << c.raw;
  // One broken escape, in a name or in a value, leaves no result at all: a=1&b=%4 gives nullopt
  // and not a=1.
  for (const char* bad : {"a=%zz", "a=1&b=%4", "%=1"})
    EXPECT_EQ(CanonicalQuery(bad), std::nullopt) << bad;
}

TEST(SignatureV2Test, CanonicalRequestIsSixLinesWithoutAFinalNewline) {
  // The method is put in upper case, but the path keeps its escapes as given: %7E stays here,
  // although the canonical query would turn it into a tilde.
  EXPECT_EQ(CanonicalRequest("post", "/a/%7Eb", "appid=app", "1718000000", "n-1", Sha256Hex("")),
            "POST\n/a/%7Eb\nappid=app\n1718000000\nn-1\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An empty query still takes up its line, so the fields after it keep their places.
  EXPECT_EQ(CanonicalRequest("GET", "/", "", "1", "x", "d"), "GET\n/\n\n1\nx\nd");
}

TEST(SignatureV2Test, ParsesTheAuthorizationHeader) {
  using K = V2Authorization;
  const struct {
    const char* header;
    // The scheme name matches in either letter case but must be a whole word: one letter more
    // makes the header kNotV2, not kMalformed.
    K::Kind kind;
    // Empty for the other kinds. If several fields are absent only one is named: the bare scheme
    // gives appid.
    const char* missing;
  } cases[] = {
      {"", K::kNotV2, ""},
      {"Bearer abc", K::kNotV2, ""},
      {"GW2-HMAC-SHA256X appid=a", K::kNotV2, ""},
      {"GW2-HMAC-SHA256 appid=a, timestamp=17, nonce=n_1-A, signature=ab", K::kParsed, ""},
      {"gw2-hmac-sha256 appid=a,timestamp=17,nonce=n,signature=ab", K::kParsed, ""},
      {"GW2-HMAC-SHA256  appid = a ,  timestamp=17, nonce=n, signature=ab, extra=1 ", K::kParsed,
       ""},
      {"GW2-HMAC-SHA256 appid=\"a\", timestamp=\"17\", nonce=\"n\", signature=\"ab\"", K::kParsed,
       ""},
      {"GW2-HMAC-SHA256", K::kMissing, "appid"},
      {"GW2-HMAC-SHA256 appid=a, timestamp=17, signature=ab", K::kMissing, "nonce"},
      {"GW2-HMAC-SHA256 appid=a, timestamp=17, nonce=n", K::kMissing, "signature"},
      {"GW2-HMAC-SHA256 appid=a, appid=b, timestamp=17, nonce=n, signature=ab", K::kMalformed, ""},
      {"GW2-HMAC-SHA256 appid=, timestamp=17, nonce=n, signature=ab", K::kMalformed, ""},
      {"GW2-HMAC-SHA256 appid=a, timestamp=17.0, nonce=n, signature=ab", K::kMalformed, ""},
      {"GW2-HMAC-SHA256 appid=a, timestamp=-17, nonce=n, signature=ab", K::kMalformed, ""},
      {"GW2-HMAC-SHA256 appid=a, timestamp=17, nonce=n.1, signature=ab", K::kMalformed, ""},
      {"GW2-HMAC-SHA256 appid=a timestamp=17, nonce=n, signature=ab", K::kMalformed, ""},
      {"GW2-HMAC-SHA256 appid=\"a, timestamp=17, nonce=n, signature=ab", K::kMalformed, ""},
      {"GW2-HMAC-SHA256 appid", K::kMalformed, ""},
  };
  for (const auto& c : cases) {
    const V2Authorization got = ParseV2Authorization(c.header);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    EXPECT_EQ(got.missing, c.missing) << c.header;
    // The parsed rows spell the same three values with different blanks, quotes and case, so a new
    // parsed row has to use a, 17 and ab too.
    if (got.kind == K::kParsed) {
      EXPECT_EQ(got.appid, "a") << c.header;
      EXPECT_EQ(got.timestamp, "17") << c.header;
      EXPECT_EQ(got.signature, "ab") << c.header;
    }
  }
}

TEST(SignatureV2Test, NonceAlphabetAndLength) {
  EXPECT_TRUE(ValidNonce("a"));
  EXPECT_TRUE(ValidNonce(std::string(64, 'Z')));
  EXPECT_TRUE(ValidNonce("aZ09-_"));
  // These fail by length, 0 and 65 against the limit of 64, or by a byte other than a letter,
  // digit, hyphen or underscore.
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a b"),
                                 std::string("a:b"), std::string("a.b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(ValidNonce(bad)) << bad;
  }
}

}  // namespace
}  // namespace middleware
