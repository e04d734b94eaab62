// The caller's side of the wire, seen from outside: which path a backend
// receives for paths with dot segments, which request framings are served or
// refused (and whether the connection stays open), that one connection
// flooding chunk extensions cannot grow the process, and that a backend reply
// that breaks off reaches the caller visibly incomplete.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr const char* kOkBody = R"({"error_code":0,"data":"ok"})";

class WireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sql_ = new Sql;
    db_ = TestDatabase(*sql_);
    backend_ = new Backend([](const Seen& seen) {
      if (seen.target.find("/broken") != std::string::npos) {
        Answer a{200, {{"Content-Type", "text/plain"}}, std::string(4000, 'a') + std::string(4000, 'b')};
        a.resetMidBody = true;
        return a;
      }
      return Answer{200, {{"Content-Type", "application/json"}}, kOkBody};
    });
    base_ = "/e2e/wire" + std::to_string(UniqueId());
    for (const std::string& url : {base_ + "/api/v1.0/data/.*", base_ + "/internal/admin", base_ + "/body",
                                   base_ + "/broken"}) {
      AddRoute(*sql_, db_, {UniqueId(), url, backend_->Url(), 0});
    }
    appid_ = AddAccount(*sql_, "wire", "wire-key", 100);
    gw_ = new Gateway(db_);
  }
  static void TearDownTestSuite() {
    delete gw_;
    delete backend_;
    delete sql_;
  }

  // A signed request head for `target` with extra header lines, no body yet.
  static std::string head(const std::string& method, const std::string& target, const std::string& fields) {
    std::string out = method + " " + target + (target.find('?') == std::string::npos ? "?" : "&") +
                      "appid=" + appid_ + " HTTP/1.1\r\nHost: gw\r\n";
    for (const auto& [name, value] : Signed(appid_, "wire-key")) out += name + ": " + value + "\r\n";
    return out + fields + "\r\n";
  }

  static bool backendSaw(std::string_view text) {
    for (const Seen& s : backend_->Requests()) {
      if (s.target.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static inline Sql* sql_ = nullptr;
  static inline std::string db_;
  static inline Backend* backend_ = nullptr;
  static inline Gateway* gw_ = nullptr;
  static inline std::string base_;
  static inline std::string appid_;
};

// The data of a chunked body as far as it goes; `terminated` tells whether
// the last (zero-length) chunk came.
std::string dechunk(std::string_view raw, bool* terminated) {
  std::string out;
  *terminated = false;
  for (;;) {
    std::size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return out;
    std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    if (size == 0) {
      *terminated = true;
      return out;
    }
    raw.remove_prefix(eol + 2);
    out.append(raw.substr(0, size));
    if (raw.size() < size + 2) return out;
    raw.remove_prefix(size + 2);
  }
}

TEST_F(WireTest, DotSegmentsAreResolvedBeforeLookupAndForwarding) {
  const std::string b = base_;
  struct Case {
    std::string name;
    std::string path;      // as the caller writes it
    std::string forwarded; // the path the backend sees; empty when no route matches (1004)
  };
  const Case cases[] = {
      {"no dot segments: unchanged", b + "/api/v1.0/data/x", b + "/api/v1.0/data/x"},
      {"climbs out of the pattern route", b + "/api/v1.0/data/../../../internal/admin", b + "/internal/admin"},
      {"climbs to a path without route", b + "/api/v1.0/data/../../internal/admin", ""},
      {"percent-encoded dots", b + "/api/v1.0/data/%2e%2e/%2E%2e/..%2Finternal/admin", b + "/internal/admin"},
      {"'.' segments", b + "/./internal/./admin/.", b + "/internal/admin"},
      {"nested", b + "/api/v1.0/data/./y/../z/w/..", b + "/api/v1.0/data/z"},
      {"trailing '..'", b + "/internal/admin/extra/..", b + "/internal/admin"},
      {"'..' at the start stays at the root", "/../../.." + b + "/internal/admin", b + "/internal/admin"},
      {"resolved away from the pattern", b + "/api/v1.0/data/..", ""},
  };
  for (const auto& c : cases) {
    const std::string marker = "case=" + std::to_string(UniqueId());
    RawConnection conn(gw_->Port());
    ASSERT_TRUE(conn.Send(head("GET", c.path + "?" + marker, "Connection: close\r\n")));
    bool closed = false;
    std::string reply = conn.Receive(10, &closed);
    std::string seen;
    for (const Seen& s : backend_->Requests()) {
      if (s.target.find(marker) != std::string::npos) seen = s.target.substr(0, s.target.find('?'));
    }
    EXPECT_EQ(seen, c.forwarded) << c.name;
    if (c.forwarded.empty()) {
      EXPECT_NE(reply.find(R"("error_code":1004)"), std::string::npos) << c.name << "\n" << reply;
    } else {
      EXPECT_NE(reply.find(kOkBody), std::string::npos) << c.name << "\n" << reply;
    }
  }
}

// Each raw request goes on its own connection; a served one gets the backend's
// reply and the connection stays open, a refused one gets 400 and is closed,
// and nothing of a refused body reaches the backend as a request of its own.
TEST_F(WireTest, FramingCasesAreServedOrRefusedAndClosed) {
  const std::string ok = "5\r\nhello\r\n0\r\n\r\n";
  const std::string smuggled = "GET " + base_ + "/internal/admin?smuggled=1 HTTP/1.1\r\nHost: gw\r\n\r\n";
  const std::string ext(40 * 1024, 'e');
  std::string manyChunks;
  for (int i = 0; i < 700; ++i) manyChunks += "1;n=" + std::string(96, 'v') + "\r\nx\r\n";
  struct Case {
    std::string name;
    std::string fields;
    std::string body;
    int status;
    bool open;
  };
  const Case cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", ok, 200, true},
      {"Chunked in upper case", "Transfer-Encoding: CHUNKED\r\n", ok, 200, true},
      {"chunk size with leading zeros", "Transfer-Encoding: chunked\r\n", "00005\r\nhello\r\n0\r\n\r\n", 200, true},
      {"small extensions and a trailer", "Transfer-Encoding: chunked\r\n", "5;a=b\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 200,
       true},
      {"identical lengths", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 200, true},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", ok + smuggled, 400, false},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", ok + smuggled, 400,
       false},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", ok, 400, false},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", ok + smuggled, 400, false},
      {"a length and chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", ok + smuggled, 400, false},
      {"differing lengths in a list", "Content-Length: 5, 50\r\n", "hello" + smuggled, 400, false},
      {"differing lengths in two fields", "Content-Length: 5\r\nContent-Length: 50\r\n", "hello" + smuggled, 400,
       false},
      {"chunk size overflow", "Transfer-Encoding: chunked\r\n", "10000000000000005\r\nhello\r\n0\r\n\r\n", 400, false},
      {"extension over the allowance", "Transfer-Encoding: chunked\r\n", "1;" + ext + ext + "\r\nx\r\n0\r\n\r\n", 400,
       false},
      {"extensions of many chunks over the allowance", "Transfer-Encoding: chunked\r\n", manyChunks + "0\r\n\r\n", 400,
       false},
      {"trailers over the allowance", "Transfer-Encoding: chunked\r\n",
       "1\r\nx\r\n0\r\nX-A: " + ext + "\r\nX-B: " + ext + "\r\n\r\n", 400, false},
  };
  for (const auto& c : cases) {
    RawConnection conn(gw_->Port());
    ASSERT_TRUE(conn.Send(head("POST", base_ + "/body", c.fields) + c.body)) << c.name;
    bool closed = false;
    std::string reply = conn.Receive(c.open ? 1.5 : 10, &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << "\n" << reply;
    EXPECT_EQ(!closed, c.open) << c.name;
    if (c.status == 200) {
      EXPECT_NE(reply.find(kOkBody), std::string::npos) << c.name;
    }
  }
  EXPECT_FALSE(backendSaw("smuggled"));
}

// One connection sends "1;" and then up to 200 MiB of extension bytes. The
// gateway refuses it after a small allowance: it stops reading, so the sender
// is cut off long before the end, and the process stays about the same size.
TEST_F(WireTest, ChunkExtensionFloodIsRefusedWithoutGrowingTheProcess) {
  const std::string piece(64 * 1024, 'x');
  // Sends up to `total` extension bytes; returns how many went out before the
  // gateway stopped reading, once the gateway has logged the request as done.
  auto flood = [&](std::size_t total) {
    const std::string marker = "flood=" + std::to_string(UniqueId());
    std::size_t sent = 0;
    {
      RawConnection conn(gw_->Port());
      if (conn.Send(head("POST", base_ + "/body?" + marker, "Transfer-Encoding: chunked\r\n") + "1;")) {
        while (sent < total && conn.Send(piece)) sent += piece.size();
      }
    }
    EXPECT_TRUE(gw_->WaitForOutput(marker, 10)) << "the refused request was not logged";
    return sent;
  };
  // Warm-up on a few connections, so that each I/O thread has its store
  // connections and the refusal's code is paged in before measuring.
  for (int i = 0; i < 4; ++i) (void)flood(1024 * 1024);

  const long before = gw_->ResidentKiB();
  const std::size_t sent = flood(200u * 1024 * 1024);
  const long after = gw_->ResidentKiB();
  EXPECT_LT(sent, 64u * 1024 * 1024) << "the gateway kept reading";
  EXPECT_LT(after - before, 1024) << "resident KiB before " << before << ", after " << after;
  std::printf("resident KiB before %ld, after %ld; %zu bytes sent before the gateway stopped reading\n", before,
              after, sent);
}

// The backend sends a reply without a length, half of its body, then resets
// the connection. The caller has the header and the first half by then; the
// rest of the reply is the failure text, and the connection closes without
// the last chunk, so an HTTP client sees a truncated body.
TEST_F(WireTest, BrokenBackendStreamReachesTheCallerIncomplete) {
  RawConnection conn(gw_->Port());
  ASSERT_TRUE(conn.Send(head("GET", base_ + "/broken", "")));
  bool closed = false;
  std::string raw = conn.Receive(15, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
  bool terminated = true;
  const std::string body = dechunk(raw.substr(raw.find("\r\n\r\n") + 4), &terminated);
  EXPECT_FALSE(terminated);
  EXPECT_TRUE(body.starts_with(std::string(4000, 'a') + "exception recovered: ")) << body;
  EXPECT_EQ(body.find('b', 4000), body.find("backend")) << "no byte of the second half: " << body;

  EXPECT_THROW(Call(gw_->Port(), "GET", base_ + "/broken?appid=" + appid_, Signed(appid_, "wire-key")),
               std::runtime_error);
}

}  // namespace
}  // namespace e2e
