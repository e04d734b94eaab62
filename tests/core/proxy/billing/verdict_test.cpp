/*
 * Checks how a backend's reply is judged a success or a failure. JudgeReplyBody looks for
 * error_code in the first JSON value of a plain text; JudgeReply first unpacks a gzip body, up to
 * a limit of decoded bytes, and then judges the text. Both give a success flag and a line for the
 * log. The last test also measures memory, so the limit has to stop the decoding itself and not
 * just the result.
 */
#include <gtest/gtest.h>
#include "support/gzip.h"
#include "support/memory.h"

#include <string>

#include "core/proxy/billing.h"

namespace proxy {
namespace {

// The code is taken as an integer and zero means success: 0.4 and -0.9 are cut to 0, and null,
// false and "0" count as 0 too. The largest unsigned 64-bit number must not wrap round to a
// success. A code other than zero leaves the log empty; a missing code or an unreadable body fills
// it.
TEST(JudgeReplyBodyTest, Table) {
  struct Case {
    std::string body;
    bool success;
    std::string log;  // "*" for: starts with "ChangeError" and has the decoder's text
  } cases[] = {
      {R"({"error_code":0,"data":{"x":1}})", true, ""},
      {R"({"error_code":null})", true, ""},
      {R"({"error_code":false})", true, ""},
      {R"({"error_code":"0"})", true, ""},
      {R"({"error_code":0.4})", true, ""},
      {R"({"error_code":-0.9})", true, ""},
      {R"(  {"error_code":0})", true, ""},
      // the first JSON value alone counts
      {"{\"error_code\":0}\ngarbage", true, ""},
      {"{\"error_code\":0}{\"error_code\":5}", true, ""},
      {R"({"error_code":3})", false, ""},
      {R"({"error_code":"1"})", false, ""},
      {R"({"error_code":2})", false, ""},
      {R"({"error_code":true})", false, ""},
      {R"({"error_code":18446744073709551615})", false, ""},
      {R"({"data":1})", false, "ChangeError：缺少error_code"},
      {R"([{"error_code":0}])", false, "ChangeError：缺少error_code"},
      {R"("error_code")", false, "ChangeError：缺少error_code"},
      {"0", false, "ChangeError：缺少error_code"},
      {R"({"nested":{"error_code":0}})", false, "ChangeError：缺少error_code"},
      {"", false, "*"},
      {"<html>oops</html>", false, "*"},
      {R"({"error_code":0)", false, "*"},
  };
  for (const auto& c : cases) {
    auto v = JudgeReplyBody(c.body);
    EXPECT_EQ(v.success, c.success) << c.body;
    if (c.log == "*") {
      EXPECT_EQ(v.log.rfind("ChangeError", 0), 0u) << c.body;
      EXPECT_GT(v.log.size(), std::string("ChangeError").size()) << c.body;
    } else {
      EXPECT_EQ(v.log, c.log) << c.body;
    }
  }
}

using testsupport::Gzip;

// `times` copies of `piece`.
std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(JudgeReplyTest, GzipBodiesAreJudgedDecoded) {
  const std::string ok = R"({"error_code":0})";
  // The added blanks keep the JSON valid, so only the damaged byte can make this body fail.
  std::string corrupt = Gzip(ok + std::string(200, ' '));
  corrupt[corrupt.size() / 2] ^= 0x5a;
  // Ten bytes are just the fixed gzip header, with none of the compressed data.
  const std::string truncated = Gzip(ok).substr(0, 10);
  struct Case {
    std::string name;
    std::string encoding;
    std::string body;
    // Counts decoded bytes: the text in ok has 16, so 16 passes and 15 fails. A body that is not
    // encoded is not held to it, as the row with limit 1 shows.
    std::size_t limit;
    bool success;
    std::string log;  // the start of the line logged
  } cases[] = {
      {"gzip", "gzip", Gzip(ok), 100, true, ""},
      {"any case, blanks around", " GZip ", Gzip(ok), 100, true, ""},
      {"two members", "gzip", Gzip(R"({"error_code")") + Gzip(":0}"), 100, true, ""},
      {"code 3", "gzip", Gzip(R"({"error_code":3})"), 100, false, ""},
      {"text exactly at the limit", "gzip", Gzip(ok), ok.size(), true, ""},
      {"text one byte past the limit", "gzip", Gzip(ok), ok.size() - 1, false, "ChangeErrorgzip: decodes to more than"},
      {"corrupt", "gzip", corrupt, 1000, false, "ChangeErrorgzip: invalid"},
      {"truncated", "gzip", truncated, 1000, false, "ChangeErrorgzip: invalid"},
      {"empty gzip body", "gzip", "", 1000, false, "ChangeError"},
      {"not encoded", "", ok, 1, true, ""},
      {"another encoding is judged as sent", "br", Gzip(ok), 1000, false, "ChangeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = JudgeReply(c.encoding, c.body, c.limit);
    EXPECT_EQ(v.success, c.success);
    EXPECT_EQ(v.log.rfind(c.log, 0), 0u) << v.log;
    if (!c.log.empty()) {
      EXPECT_GT(v.log.size(), c.log.size()) << v.log;
    }
  }
}

TEST(JudgeReplyTest, AGzipBombStopsAtTheLimit) {
  // 512 MiB of blanks after a valid start: one member per MiB, about 1 KiB each
  const std::string bomb = Gzip(R"({"error_code":0,"pad":")") + Repeat(Gzip(std::string(1 << 20, ' ')), 512);
  // Read after the bomb is built, so its own memory is already in the peak and the difference
  // below comes from judging.
  const long before = testsupport::PeakKiB();
  auto v = JudgeReply("gzip", bomb);
  EXPECT_FALSE(v.success);
  // The default limit is 64 * 1024 * 1024 bytes.
  EXPECT_EQ(v.log, "ChangeErrorgzip: decodes to more than 67108864 bytes");
  // The bound is 100 MiB in KiB: room for the 64 MiB of allowed text, but far below the full 512
  // MiB.
  EXPECT_LT(testsupport::PeakKiB() - before, 100 * 1024) << "decoding past the limit";
}

}  // namespace
}  // namespace proxy
