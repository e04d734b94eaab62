/*
 * Checks the pieces with which a request's sign is made and judged: the MD5 helper, the sign
 * expected for an appid, timestamp and secret, its comparison with the sign that was sent, and the
 * test for open paths. The helper gives lower-case hex while the expected sign is upper case, and
 * the comparison does not bridge the two.
 */
#include "core/proxy/middleware/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "zxbase/common/md5.h"

namespace middleware {
namespace {

TEST(Md5Test, Rfc1321Vectors) {
  // The texts are std::string so that the last row keeps its zero byte; from a bare literal it
  // would end after the a.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"中文", "a7bac2239fcdcb3a067903d8077c4a07"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(zxbase::GetMd5String(text), digest) << text;
}

TEST(SignatureTest, ExpectedSignIsUppercaseMd5OfTheThreeTexts) {
  EXPECT_EQ(ExpectedSign("app", "1718000000", "secret"), "42A68358E2E047713CBC92056A9EA870");
  // an empty secret (a NULL key) signs appid and timestamp alone
  EXPECT_EQ(ExpectedSign("app", "1718000000", ""), "2E1CA4D5669D27CC2B9E5A317C3CCA87");
}

TEST(SignatureTest, SignMatchesIsExactByteEquality) {
  const std::string want = "42A68358E2E047713CBC92056A9EA870";
  struct Case {
    // Holds the zero byte of the last row, which leaves the length at 32 and changes only the
    // sixth byte.
    std::string sent;
    bool ok;
  } cases[] = {
      {want, true},
      {"4252c1e627916893b6502d78e8089433", false},  // lowercase
      {want.substr(0, 31), false},                  // too short
      {want + "0", false},                          // too long
      {"", false},
      {"X252C1E627916893B6502D78E8089433", false},  // first byte differs
      {"4252C1E627916893B6502D78E808943X", false},  // last byte differs
      {std::string(want).replace(5, 1, std::string(1, '\0')), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SignMatches(c.sent, want), c.ok) << c.sent;
}

TEST(SignatureTest, OpenPaths) {
  // The rows accept getWinner after a slash at any depth and with more letters behind it, but
  // getAllbid only with a slash behind it. Letter case counts.
  struct Case {
    const char* path;
    bool open;
  } cases[] = {
      {"/open/getWinnerList", true}, {"/a/getAllbid/7", true},  {"/getWinner", true},
      {"/x/getWinner/y", true},      {"/a/getAllbid", false},   {"/a/getallbid/7", false},
      {"/a/GetWinner", false},       {"/a/getWinne", false},    {"getWinner", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOpenPath(c.path), c.open) << c.path;
}

}  // namespace
}  // namespace middleware
