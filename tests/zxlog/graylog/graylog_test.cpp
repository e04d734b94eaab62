/*
 * Follows a log record on its way to a GELF server: the hook turns it into a Message,
 * EncodeMessage makes JSON of that, and a writer chosen by NewWriter sends it over UDP, compressed
 * and in chunks if need be, or over HTTP. Local sockets stand at the far end, so the tests check
 * the exact bytes that arrive. The hook tests cover the threaded part: Fire queues a record, a
 * sender task passes it to the writer, and Flush waits for what is pending. To fill the queue
 * reliably, a gated writer holds the sender on its first message. The hook reports its own
 * failures on standard output or standard error, which those tests capture by descriptor.
 */
#include "zxlog/graylog/graylog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "support/gzip.h"
#include "zxlog/testutil.h"

namespace zxlog::graylog {
namespace {

using zxlog::testing::CaptureFd;
using zxlog::testing::ScopedEnv;
using zxlog::testing::UdpSink;

std::string Encode(const Message& m) {
  std::string out;
  auto err = EncodeMessage(m, out);
  // The message after << is evaluated only when the check fails, so *err is never read from an
  // empty result.
  EXPECT_FALSE(err) << *err;
  return out;
}

TEST(Message, EncodesTwelveKeysInOrder) {
  Message m;
  m.Host = "10.0.0.5";
  m.Pwd = "/opt/gw/gateway";
  m.Alias = "gw<1>";
  m.Short = "a";
  m.Full = "a\nb & c";
  m.TraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
  // Milliseconds become seconds with a fraction that drops trailing zeros: 1725928747120 is
  // written 1725928747.12, and 1725928747000 below has no fraction at all.
  m.TimeUnixMs = 1725928747120;
  m.Level = 4;
  // Given as line, file, function, but expected as file, function, line: the encoder writes these
  // keys in sorted order. An empty map is written as null, not as {}.
  m.Extra = {{"line", std::int64_t{42}}, {"file", "/src/x.cpp"}, {"function", "ns::f"}};
  EXPECT_EQ(Encode(m),
            R"({"version":"1.1","host":"10.0.0.5","pwd":"/opt/gw/gateway","alias":"gw\u003c1\u003e",)"
            R"("short_message":"a","full_message":"a\nb \u0026 c","traceId":"4bf92f3577b34da6a3ce929d0e0e4736",)"
            R"("timestamp":1725928747.12,"level":"4","facility":"",)"
            R"("extra":{"file":"/src/x.cpp","function":"ns::f","line":42},"fields":null})");
  Message bare;
  bare.TimeUnixMs = 1725928747000;
  bare.Fields = {{"error", "boom"}};
  EXPECT_EQ(Encode(bare),
            R"({"version":"1.1","host":"","pwd":"","alias":"","short_message":"","full_message":"",)"
            R"("traceId":"","timestamp":1725928747,"level":"0","facility":"","extra":null,)"
            R"("fields":{"error":"boom"}})");
  // JSON can't express NaN, so encoding has to return an error instead of producing invalid text.
  bare.Fields = {{"ratio", std::nan("")}};
  std::string out;
  EXPECT_EQ(EncodeMessage(bare, out), "json: unsupported value: NaN");
}

TEST(Message, BuiltFromTheRecord) {
  // The empty address leaves the hook without a writer; BuildMessage works without one.
  auto hook = NewAsyncGraylogHook("");
  hook->ReadConfig([] { return HookSettings{"", "gateway", false, 500}; });
  struct Case {
    std::string msg, traceId;
    Level level;
    std::string wantShort, wantFull, wantTrace, wantLevel;
  };
  // The text is trimmed first, and the short form is its first line. The full form is filled only
  // if a line feed remains after trimming: "a\nb" has both, while a text that merely ends in a
  // line feed has only the short one. Levels run from 1 for fatal to 4 for info, and a trace id of
  // 32 zeros counts as none.
  std::vector<Case> cases = {
      {"a\nb", "", Level::kInfo, "a", "a\nb", "", "4"},
      {"single line", "", Level::kError, "single line", "", "", "2"},
      {"  ends in a line feed\n", "", Level::kWarning, "ends in a line feed", "", "", "3"},
      {"traced", "4bf92f3577b34da6a3ce929d0e0e4736", Level::kInfo, "traced", "",
       "4bf92f3577b34da6a3ce929d0e0e4736", "4"},
      {"zero trace", std::string(32, '0'), Level::kFatal, "zero trace", "", "", "1"},
  };
  for (const auto& c : cases) {
    Record r;
    r.level = c.level;
    r.message = c.msg;
    r.traceId = c.traceId;
    auto before = std::chrono::system_clock::now();
    Message m = hook->BuildMessage(r);
    EXPECT_EQ(m.Short, c.wantShort) << c.msg;
    EXPECT_EQ(m.Full, c.wantFull) << c.msg;
    EXPECT_EQ(m.TraceId, c.wantTrace) << c.msg;
    EXPECT_EQ(std::to_string(m.Level), c.wantLevel) << c.msg;
    EXPECT_EQ(m.Alias, "gateway");
    EXPECT_EQ(m.Host, hook->Host);
    EXPECT_TRUE(m.Extra.empty());
    // The start time is cut to whole milliseconds like the message's own, so both may fall in the
    // same millisecond.
    EXPECT_GE(m.TimeUnixMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                before.time_since_epoch()).count());
  }
}

TEST(Hook, CallerSettingDecidesTheSite) {
  auto hook = NewAsyncGraylogHook("");
  // Captured from the start: the sender task may take a record as soon as it is queued.
  CaptureFd out(1);
  for (bool caller : {false, true}) {
    hook->ReadConfig([&] { return HookSettings{"", "", caller, 500}; });
    Record r;
    r.message = "m";
    r.site = CallSite{"/src/a.cpp", 7, "ns::f"};
    hook->Fire(r);
    // Fire changes the record it is given: with the caller setting off, it removes the site.
    // BuildMessage then finds nothing to put in Extra; with the setting on, it adds file, line and
    // function.
    EXPECT_EQ(r.site.has_value(), caller);
    Message m = hook->BuildMessage(r);
    EXPECT_EQ(m.Extra.size(), caller ? 3u : 0u);
  }
  hook->Flush();  // no writer yet
  out.restore();
  // Two records were fired and there was no writer, which makes one line for each.
  EXPECT_EQ(out.Text(), "Can't connect to Graylog\nCan't connect to Graylog\n");
}

TEST(InternalIp, IsANonLoopbackIpv4OrEmpty) {
  std::string ip = InternalIp();
  // An empty result is a valid answer on a machine with loopback only, so the test is skipped, not
  // failed.
  if (ip.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  in_addr a{};
  ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  EXPECT_FALSE(ip.starts_with("127.")) << ip;
}

TEST(GelfFailureLine, TextLineOfKeyValuePairs) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1725928747));
  struct Case {
    const char* tz;
    std::string error, want;
  };
  // POSIX zone strings count west as positive, so "CST-8" is eight hours ahead of UTC and "EST5"
  // five behind, which here falls on the previous day. A value is quoted only if it needs it:
  // "plain_text-1.2" stays bare, while spaces, quotes and line feeds bring quotes and escapes.
  std::vector<Case> cases = {
      {"CST-8", "dial udp: address x: missing port in address",
       "time=\"2024-09-10T08:39:07+08:00\" level=error msg=\"Can't create Gelf logger\" "
       "error=\"dial udp: address x: missing port in address\"\n"},
      {"UTC0", "plain_text-1.2",
       "time=\"2024-09-10T00:39:07Z\" level=error msg=\"Can't create Gelf logger\" error=plain_text-1.2\n"},
      {"EST5", "say \"hi\"\n", "time=\"2024-09-09T19:39:07-05:00\" level=error msg=\"Can't create Gelf logger\" "
                               "error=\"say \\\"hi\\\"\\n\"\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    // The C library keeps the zone it has parsed; tzset makes it read TZ again after the change.
    tzset();
    EXPECT_EQ(GelfFailureLine(t, c.error), c.want);
  }
  // By now the last ScopedEnv is out of scope, so the C library picks up TZ as the tests after
  // this one will see it.
  tzset();
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 31 is zlib's largest window, 15, plus 16, which makes it accept the gzip wrapper and no other.
  inflateInit2(&zs, 31);
  // Inflation is a single call, so the output must fit in these 4 MiB; a longer text doesn't reach
  // the end of the stream and comes back as "<bad gzip>".
  std::string out(1 << 22, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// A message whose gzip form (level 1) is exactly `size` bytes.
Message MessageOfGzipSize(std::size_t size) {
  // The standard fixes this generator's sequence for a given seed, so the text and the sizes found
  // from it are the same on each run.
  std::mt19937 rng(7);
  std::string text;
  // The 90 characters from '!' to 'z' are nearly random, so they compress little and the gzip size
  // grows slowly and steadily with the text.
  for (int i = 0; i < 8000; ++i) text.push_back(static_cast<char>('!' + rng() % 90));
  Message m;
  m.TimeUnixMs = 1725928747123;
  // Half the wanted size is a start that still compresses to less than the target; from there the
  // text grows by one character until the size matches. If a step jumps over the size, the failure
  // below reports it.
  for (std::size_t len = size / 2; len < text.size(); ++len) {
    m.Short = text.substr(0, len);
    if (testsupport::Gzip(Encode(m), 1).size() == size) return m;
  }
  ADD_FAILURE() << "no message compresses to " << size << " bytes";
  return m;
}

TEST(UDPWriter, ChunksAtTheDatagramLimitAndReassembles) {
  struct Case {
    std::size_t compressed;
    std::vector<std::size_t> datagrams;  // sizes
  };
  // A datagram holds at most 1420 bytes, and a chunk spends 12 of them on its header, leaving 1408
  // for data. So 1421 bytes split into 1408 and 13. The number of chunks is size / 1408 + 1: 2816
  // is exactly two loads, yet gives a third datagram with a header only.
  std::vector<Case> cases = {
      {1420, {1420}},
      {1421, {1420, 12 + 13}},
      {2816, {1420, 1420, 12}},
      {3000, {1420, 1420, 12 + 184}},
  };
  UdpSink sink;
  auto [writer, err] = NewWriter(sink.addr);
  ASSERT_FALSE(err) << *err;
  ASSERT_NE(dynamic_cast<UDPWriter*>(writer.get()), nullptr);
  for (const auto& c : cases) {
    Message m = MessageOfGzipSize(c.compressed);
    ASSERT_FALSE(writer->WriteMessage(m));
    auto got = sink.Receive();
    ASSERT_EQ(got.size(), c.datagrams.size()) << c.compressed;
    std::string whole;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].size(), c.datagrams[i]) << c.compressed << " datagram " << i;
      // A message that fits in one datagram is sent without a chunk header, so the header checks
      // don't apply.
      if (got.size() == 1) {
        whole = got[i];
        break;
      }
      ASSERT_GE(got[i].size(), 12u);
      // The header is two fixed bytes, eight bytes of message id shared by all chunks, the chunk's
      // index from 0, and the number of chunks. The index check also proves that the parts are
      // joined in the right order.
      EXPECT_EQ(got[i].substr(0, 2), "\x1e\x0f");
      EXPECT_EQ(got[i].substr(2, 8), got[0].substr(2, 8)) << "one message id";
      EXPECT_EQ(static_cast<unsigned char>(got[i][10]), i);
      EXPECT_EQ(static_cast<unsigned char>(got[i][11]), got.size());
      whole += got[i].substr(12);
    }
    EXPECT_EQ(whole.size(), c.compressed);
    EXPECT_EQ(Gunzip(whole), Encode(m)) << c.compressed;
  }
}

TEST(UDPWriter, OtherCompressionKindsAndTheChunkLimit) {
  UdpSink sink;
  auto [writer, err] = NewWriter(sink.addr);
  ASSERT_FALSE(err);
  auto* udp = dynamic_cast<UDPWriter*>(writer.get());
  Message m;
  m.Short = "hello";

  udp->CompressionType = CompressType::kNone;
  ASSERT_FALSE(udp->WriteMessage(m));
  EXPECT_EQ(sink.Receive(), std::vector<std::string>{Encode(m)});

  udp->CompressionType = CompressType::kZlib;
  ASSERT_FALSE(udp->WriteMessage(m));
  auto got = sink.Receive();
  ASSERT_EQ(got.size(), 1u);
  std::string plain(4096, '\0');
  // uncompress reads len as the room available and sets it to the size produced, which the resize
  // then uses.
  uLongf len = plain.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &len,
                       reinterpret_cast<const Bytef*>(got[0].data()), got[0].size()),
            Z_OK);
  plain.resize(len);
  EXPECT_EQ(plain, Encode(m));

  // 255 chunks is the most: 254 * 1408 + 1407 bytes fit, one more does not.
  udp->CompressionType = CompressType::kNone;
  // The length of an empty message's JSON is the fixed cost. Each added 'x' needs no escape and so
  // adds exactly one byte, and without compression the JSON size is the size sent.
  std::string base = Encode(Message{});
  m = Message{};
  m.Short.assign(254 * kChunkDataSize + 1407 - base.size(), 'x');
  EXPECT_FALSE(udp->WriteMessage(m));
  EXPECT_EQ(sink.Receive().size(), 255u);
  // This byte makes the size 255 * 1408, and an exact multiple counts one chunk more, hence 256.
  m.Short.push_back('x');
  EXPECT_EQ(udp->WriteMessage(m), "msg too large, would need 256 chunks");
  // The size is checked before anything is sent, so a refused message leaves no partial chunks
  // behind.
  EXPECT_TRUE(sink.Receive(std::chrono::milliseconds(50)).empty());
}

TEST(NewWriter, PicksTheWriterByAddress) {
  struct Case {
    std::string addr;
    bool http;
    std::string errPrefix;  // empty: success
  };
  // An http or https scheme gives the HTTP writer; anything else must be host:port for UDP. An
  // IPv6 address needs brackets, because its own colons can't be told from the one before the
  // port. The UDP writer resolves its host at creation, so an unknown host fails here; the
  // .invalid domain is reserved and never resolves.
  std::vector<Case> cases = {
      {"127.0.0.1:12201", false, ""},
      {"[::1]:12201", false, ""},
      {"http://127.0.0.1:12202/gelf", true, ""},
      {"https://graylog.example/gelf", true, ""},
      {"127.0.0.1", false, "dial udp: address 127.0.0.1: missing port in address"},
      {"::1:12201", false, "dial udp: address ::1:12201: too many colons in address"},
      {"no-such-host.invalid:12201", false, "dial udp: lookup no-such-host.invalid:12201: "},
  };
  for (const auto& c : cases) {
    auto [writer, err] = NewWriter(c.addr);
    if (c.errPrefix.empty()) {
      ASSERT_FALSE(err) << c.addr << ": " << *err;
      EXPECT_EQ(dynamic_cast<HTTPWriter*>(writer.get()) != nullptr, c.http) << c.addr;
    } else {
      ASSERT_TRUE(err) << c.addr;
      EXPECT_TRUE(err->starts_with(c.errPrefix)) << *err;
      // On failure there is an error and no writer, never both.
      EXPECT_EQ(writer, nullptr);
    }
  }
}

// Answers each HTTP request with `status` and keeps what it got.
class HttpServer {
 public:
  // With `atOnce` the reply follows the first bytes received, whatever they are.
  explicit HttpServer(std::string status, bool atOnce = false)
      : status_(std::move(status)), atOnce_(atOnce) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket is listening before the thread starts, so a client may connect at once; its
    // connection waits in the backlog until accept takes it.
    thread_ = std::thread([this] { serveOne(); });
  }
  // Shutting down the socket releases an accept that no client ever reached; without it, the join
  // could wait forever.
  ~HttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Joining waits until the exchange is over, so request_ is complete and can be read without a
  // lock. The empty thread put in its place keeps the destructor's join valid, as joining a thread
  // twice throws.
  std::string Request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  // Serves a single connection and then ends, so each expected request needs a server of its own.
  void serveOne() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
      request_.append(buf, static_cast<std::size_t>(n));
      // For bytes that are not HTTP the end of the headers would never be found, so the loop must
      // not look for it.
      if (atOnce_) break;
      auto end = request_.find("\r\n\r\n");
      // TCP may deliver the request in pieces; until the blank line has arrived, the body's length
      // isn't known.
      if (end == std::string::npos) continue;
      auto cl = request_.find("Content-Length: ");
      std::size_t want = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
      // With the blank line at offset 100 and a Content-Length of 50, the request is complete at
      // 154 bytes. Replying sooner could cut off the body that the tests compare.
      if (request_.size() >= end + 4 + want) break;
    }
    std::string reply = "HTTP/1.1 " + status_ + "\r\nContent-Length: 0\r\n\r\n";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  std::string status_;
  bool atOnce_;
  int fd_;
  int port_;
  std::string request_;
  std::thread thread_;
};

TEST(HTTPWriter, PostsJsonAndAcceptsOnly204) {
  Message m;
  m.Short = "over http";
  m.TimeUnixMs = 1725928747123;
  struct Case {
    std::string status;
    std::optional<std::string> want;
  };
  // Even other success codes count as failures; the error repeats the whole status, reason phrase
  // included.
  std::vector<Case> cases = {
      {"204 No Content", std::nullopt},
      {"202 Accepted", "got code 202 Accepted, expected 204"},
      {"200 OK", "got code 200 OK, expected 204"},
  };
  for (const auto& c : cases) {
    HttpServer server(c.status);
    auto [writer, err] = NewWriter(server.Url("/gelf"));
    ASSERT_FALSE(err);
    EXPECT_EQ(writer->WriteMessage(m), c.want) << c.status;
    std::string req = server.Request();
    EXPECT_TRUE(req.starts_with("POST /gelf HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos) << req;
    // The body is the plain JSON, sent without compression.
    EXPECT_TRUE(req.ends_with("\r\n\r\n" + Encode(m))) << req;
  }
}

TEST(HTTPWriter, SpeaksTlsForHttps) {
  // A TLS client sends its hello and waits for an answer, so a server looking for a blank line
  // would leave both sides waiting; answering at once avoids that.
  HttpServer plain("204 No Content", true);  // answers a TLS hello in plain HTTP
  // Dropping the four letters of "http" and putting "https" in front keeps the port and path.
  std::string url = "https" + plain.Url("/gelf").substr(4);
  auto [writer, err] = NewWriter(url);
  ASSERT_FALSE(err);
  auto werr = writer->WriteMessage(Message{});
  ASSERT_TRUE(werr);
  EXPECT_TRUE(werr->starts_with("Post \"" + url + "\": tls: ")) << *werr;
  EXPECT_EQ(plain.Request()[0], '\x16') << "a TLS handshake record";
}

TEST(HTTPWriter, ReportsAnUnreachableServer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding reserves a real port that never listens, so the connection is refused quickly once the
  // socket is closed.
  std::string url = "http://" + zxlog::testing::BindLoopback(fd) + "/gelf";
  ::close(fd);  // nobody listens there
  auto [writer, err] = NewWriter(url);
  // Creating the HTTP writer doesn't connect; an unreachable server shows up only when a message
  // is written.
  ASSERT_FALSE(err);
  auto werr = writer->WriteMessage(Message{});
  ASSERT_TRUE(werr);
  EXPECT_TRUE(werr->starts_with("Post \"" + url + "\": dial tcp 127.0.0.1:")) << *werr;
}

// Holds every message until opened; counts what it was given.
class GateWriter final : public GELFWriter {
 public:
  // The call is counted before it blocks, so a test can tell that the sender is held inside it.
  // Waiting releases the mutex, which lets Open and AwaitEntered get in. The gate never closes
  // again, so later messages pass straight through.
  Err WriteMessage(const Message& m) override {
    std::unique_lock lock(mu_);
    ++entered_;
    // One condition variable serves both the held writer and the test waiting in AwaitEntered, so
    // all waiters are woken and each checks its own condition.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    shorts_.push_back(m.Short);
    return std::nullopt;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  std::vector<std::string> Shorts() {
    std::lock_guard lock(mu_);
    return shorts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<std::string> shorts_;
};

// A hook whose sender holds "first" and whose queue is full.
struct FullHook {
  // The steps depend on each other: the writer must be in place before the first record, and the
  // sender must have taken that record before the queue is filled. Without that wait, "first"
  // could still occupy a place and the last of the kQueueSize records would find no room.
  explicit FullHook(std::int64_t timeoutMs) {
    hook->ReadConfig([=] { return HookSettings{"", "", false, timeoutMs}; });
    EXPECT_FALSE(hook->SetWriter(gate));
    Record r;
    r.message = "first";
    hook->Fire(r);
    gate->AwaitEntered(1);
    for (std::size_t i = 0; i < GraylogHook::kQueueSize; ++i) {
      r.message = "queued " + std::to_string(i);
      hook->Fire(r);
    }
  }
  void Fire(const std::string& message) {
    Record r;
    r.message = message;
    hook->Fire(r);
  }
  std::shared_ptr<GraylogHook> hook = NewAsyncGraylogHook("");
  // Shared between the hook and the test, so the test can open the gate and read the results while
  // the hook uses it.
  std::shared_ptr<GateWriter> gate = std::make_shared<GateWriter>();
};

// Waits up to five seconds for `text` to appear in what `out` captured.
bool awaitText(CaptureFd& out, const std::string& text) {
  // 500 rounds of 10 ms make the five seconds; the search after the loop also covers text that
  // arrives during the last sleep.
  for (int i = 0; i < 500 && out.Text().find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out.Text().find(text) != std::string::npos;
}

// The caller (an I/O thread, say) does not wait for room: the record waits on
// the hook's waiter thread, and is dropped with the time-out line when no
// room comes in time.
TEST(Hook, FullQueueHandsTheRecordOverThenDrops) {
  FullHook full(1000);
  CaptureFd out(1);
  full.Fire("one too many");
  // Read straight after Fire returns, well within the 1000 ms time-out; a caller that had waited
  // for room would already have produced the line.
  const std::string rightAfter = out.Text();
  ASSERT_TRUE(awaitText(out, "队列等待超时"));
  out.restore();
  EXPECT_EQ(rightAfter, "") << "the caller returned before the time-out";
  EXPECT_TRUE(out.Text().starts_with("队列等待超时&{Data:map[] Time:")) << out.Text();
  EXPECT_NE(out.Text().find(" Level:info Caller:<nil> Message:one too many Context:<nil>}\n"), std::string::npos)
      << out.Text();
  // The gate must open before Flush, which would otherwise wait for a sender that can't go on.
  full.gate->Open();
  full.hook->Flush();
  auto shorts = full.gate->Shorts();
  // The full queue and the "first" record held by the sender are delivered; the timed-out one is
  // not.
  ASSERT_EQ(shorts.size(), GraylogHook::kQueueSize + 1);
  EXPECT_EQ(std::count(shorts.begin(), shorts.end(), "first"), 1);
  EXPECT_EQ(std::count(shorts.begin(), shorts.end(), "one too many"), 0);
}

// Records that find room within the time-out are sent; beyond kHandOffSize
// waiting, a record is dropped at once.
TEST(Hook, HandedOverRecordsGetRoomUpToTheirBound) {
  // A minute is far longer than the test takes, so no waiting record times out and the one drop
  // seen comes from the bound.
  FullHook full(60'000);
  for (std::size_t i = 0; i < GraylogHook::kHandOffSize; ++i) full.Fire("waits " + std::to_string(i));
  CaptureFd out(1);
  full.Fire("no room to wait");
  // No waiting is needed here: the line is written before Fire returns.
  const std::string dropped = out.Text();
  out.restore();
  EXPECT_TRUE(dropped.starts_with("队列等待超时&{")) << dropped;
  EXPECT_NE(dropped.find("Message:no room to wait "), std::string::npos) << dropped;
  full.gate->Open();
  full.hook->Flush();
  const auto shorts = full.gate->Shorts();
  // One held by the sender, a full queue and a full hand-off all arrive; the record that was
  // refused would make one more.
  ASSERT_EQ(shorts.size(), 1 + GraylogHook::kQueueSize + GraylogHook::kHandOffSize);
  for (std::size_t i = 0; i < GraylogHook::kHandOffSize; ++i) {
    EXPECT_EQ(std::count(shorts.begin(), shorts.end(), "waits " + std::to_string(i)), 1) << i;
  }
}

TEST(Hook, WriterSettingAndFailures) {
  auto hook = NewAsyncGraylogHook("");
  EXPECT_EQ(hook->Writer(), nullptr);
  EXPECT_EQ(hook->SetWriter(nullptr), "writer can't be nil");
  UdpSink sink;
  hook->ReadConfig([&] { return HookSettings{sink.addr, "a", false, 500}; });
  // Kept to compare by identity: the two failed or empty settings below must leave this very
  // writer in place.
  auto first = hook->Writer();
  ASSERT_NE(first, nullptr);
  CaptureFd err(2);
  hook->ReadConfig([&] { return HookSettings{"no-port", "a", false, 500}; });
  err.restore();
  EXPECT_EQ(hook->Writer(), first) << "a failed address keeps the writer";
  EXPECT_NE(err.Text().find(" level=error msg=\"Can't create Gelf logger\" error=\"dial udp: address "
                            "no-port: missing port in address\"\n"),
            std::string::npos)
      << err.Text();
  hook->ReadConfig([&] { return HookSettings{"", "a", false, 500}; });
  EXPECT_EQ(hook->Writer(), first) << "an empty address keeps the writer";

  // Records fired go out through the sender task.
  Record r;
  r.message = "via sender";
  hook->Fire(r);
  // Sending happens on another thread, so the receiver is given up to 500 ms.
  auto got = sink.Receive(std::chrono::milliseconds(500));
  ASSERT_EQ(got.size(), 1u);
  // The writer's default compression is gzip, hence the unpacking before the search.
  EXPECT_NE(Gunzip(got[0]).find(R"("short_message":"via sender")"), std::string::npos);
}

TEST(Hook, SendFailuresGoToStandardOutput) {
  // A UDP port where nobody listens: the kernel reports the refusal on a later send.
  UdpSink closed;
  std::string addr = closed.addr;
  ::close(closed.fd);
  // A fresh, unbound socket takes the place of the closed one, so the sink still holds a valid
  // descriptor while nobody receives on the old port.
  closed.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto hook = NewAsyncGraylogHook(addr);
  CaptureFd out(1);
  Record r;
  // The first send succeeds as far as the sender can tell, and the refusal comes back afterwards.
  // Flushing after each record keeps the sends apart, so that a later one meets the error.
  for (int i = 0; i < 3; ++i) {
    r.message = "lost";
    hook->Fire(r);
    hook->Flush();
  }
  out.restore();
  EXPECT_NE(out.Text().find("write udp: Connection refused\n"), std::string::npos) << out.Text();
}

}  // namespace
}  // namespace zxlog::graylog
