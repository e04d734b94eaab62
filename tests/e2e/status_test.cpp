// The status listener of a running gateway: liveness, readiness following
// the stores, and the metrics of a known mix of requests, checked by value,
// by promtool and by a real Prometheus server scraping them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace e2e {
namespace {

// The tests start a gateway whose extra server lines open a status port or turn on the access log,
// send it requests with known outcomes, and then read back what it reports about them. Each test
// sets up its own database and adds its routes before the gateway starts. Requests go to the
// callers' port, while health, readiness and metrics come from the status port, and access records
// from the process output. Where a result can lag behind its cause, the tests poll up to a
// deadline and then assert on the last value seen.
const std::string kOkBody = R"({"error_code":0,"data":"ok"})";

// The two leading spaces indent the line as an entry of the YAML server block, so they have to
// stay. With no port taken from elsewhere, callers pass one from FreePort.
Gateway::Options withAdmin(int port, std::string stores = "") {
  Gateway::Options o;
  o.serverLines = "  adminAddress: \"127.0.0.1:" + std::to_string(port) + "\"\n";
  o.stores = std::move(stores);
  return o;
}


// Polls `path` on the status port until it answers `status`; the last reply.
Reply awaitStatus(int port, const std::string& path, int status, double seconds = 10) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // One request goes out before the deadline is looked at. When time runs out the last reply comes
  // back with the wrong status, so callers still have to check it. An exception from Call is not
  // caught and ends the wait.
  Reply r = Call(port, "GET", path);
  while (r.status != status && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = Call(port, "GET", path);
  }
  return r;
}

// Runs `command` through the shell; its exit status and output.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  // Folding stderr into stdout puts a tool's complaints into the returned text, which the caller
  // prints when its check fails.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  // pclose returns a wait status, not an exit code. A shell killed by a signal gives -1, and a
  // command the shell cannot find gives 127, so neither passes for success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(StatusTest, HealthAndReadinessFollowTheStores) {
  Sql sql;
  const std::string db = TestDatabase(sql);
  AddRoute(sql, db, {UniqueId(), "/status/ready" + std::to_string(UniqueId()), "http://127.0.0.1:9"});
  // The gateway reaches both stores through relays, so a test can cut one connection path and
  // restore it while the store itself keeps running for the test's own use.
  Relay mysql(RequireEnv("GATEWAY_MYSQL_ADDR"));
  Relay redis(RequireEnv("GATEWAY_REDIS_ADDR"));
  std::string stores = StoresYaml(db);
  for (auto [from, to] : {std::pair{RequireEnv("GATEWAY_MYSQL_ADDR"), mysql.Port()},
                          std::pair{RequireEnv("GATEWAY_REDIS_ADDR"), redis.Port()}}) {
    // Swaps the real store address for the relay's. If the address were not in the YAML, find
    // would return npos and replace would throw std::out_of_range, so the test cannot go on with a
    // gateway that bypasses the relay.
    stores.replace(stores.find(from), from.size(), "127.0.0.1:" + std::to_string(to));
  }
  const int admin = FreePort();
  Gateway gw(db, withAdmin(admin, stores));

  Reply health = Call(admin, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  // Liveness is asked for once, but readiness is polled, since it may turn 200 only some time
  // after start-up.
  EXPECT_EQ(awaitStatus(admin, "/readyz", 200).body, R"({"status":"ready"})");
  EXPECT_EQ(Call(admin, "POST", "/readyz").status, 405);
  EXPECT_EQ(Call(admin, "GET", "/nothing").status, 404);

  struct Case {
    Relay* store;
    std::string check;
  };
  for (const Case& c : {Case{&redis, "redis"}, Case{&mysql, "mysql"}}) {
    SCOPED_TRACE(c.check);
    c.store->Down();
    // The outage need not show at once, so the change to 503 gets the default ten seconds.
    Reply down = awaitStatus(admin, "/readyz", 503);
    EXPECT_EQ(down.status, 503);
    EXPECT_NE(down.body.find(R"("status":"not ready")"), std::string::npos) << down.body;
    EXPECT_NE(down.body.find("\"" + c.check + "\":"), std::string::npos) << down.body;
    // A lost store must change readiness only; the process itself still counts as alive.
    EXPECT_EQ(Call(admin, "GET", "/healthz").status, 200);
    // The failed probes count as store errors.
    const std::string metrics = Call(admin, "GET", "/metrics").body;
    // Only a value above zero is asked for, because the number of failed probes depends on how
    // long the outage lasted.
    EXPECT_GT(MetricSample(metrics, "gateway_store_errors_total{store=\"" + c.check + "\"}"), 0) << metrics;
    c.store->Up();
    // The gateway has to be ready again before the next store goes down. Otherwise a 503 left over
    // from Redis could be taken for the MySQL outage.
    EXPECT_EQ(awaitStatus(admin, "/readyz", 200).status, 200);
  }
}

TEST(StatusTest, StatusPortTakenEndsStartUp) {
  Sql sql;
  const std::string db = TestDatabase(sql);
  AddRoute(sql, db, {UniqueId(), "/status/taken" + std::to_string(UniqueId()), "http://127.0.0.1:9"});
  Backend taken([](const Seen&) { return Answer{}; });
  try {
    // The constructor is expected to throw with the gateway's own message, so the failure below is
    // reached only if start-up succeeded. The backend object holds the port throughout.
    Gateway gw(db, withAdmin(taken.Port()));
    ADD_FAILURE() << "the gateway started on a taken status port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("status listener: listen tcp 127.0.0.1:" + std::to_string(taken.Port())),
              std::string::npos)
        << e.what();
  }
}

TEST(StatusTest, MetricsCountAKnownMix) {
  Sql sql;
  const std::string db = TestDatabase(sql);
  Backend backend([](const Seen&) { return Answer{200, {{"Content-Type", "application/json"}}, kOkBody}; });
  const std::int64_t open = UniqueId();
  const std::int64_t closed = UniqueId();
  const std::string base = "/status/metrics" + std::to_string(UniqueId());
  AddRoute(sql, db, {open, base + "/open", backend.Url()});
  // Calls to this route are answered with 1003 and counted as slot refusals, without being
  // forwarded.
  AddRoute(sql, db, {closed, base + "/closed", backend.Url(), 0, 0});
  const std::int64_t priced = UniqueId();
  // Two calls at price 7 make a charged amount of 14, well within the account's 100.
  AddRoute(sql, db, {priced, base + "/priced", backend.Url(), 7});
  const int admin = FreePort();
  Gateway gw(db, withAdmin(admin));
  const std::string appid = AddAccount(sql, "metrics", "k", 100);
  // One set of signed headers serves the calls to all four paths below, so this test relies on the
  // signature being reusable and not tied to a path.
  const Headers sign = Signed(appid, "k");
  const std::string query = "?appid=" + appid;

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(gw.Port(), "GET", base + "/open" + query, sign).body, kOkBody);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(Call(gw.Port(), "GET", base + "/none" + query, sign).body.find("1004"), std::string::npos);
  }
  EXPECT_NE(Call(gw.Port(), "GET", base + "/closed" + query, sign).body.find("1003"), std::string::npos);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Call(gw.Port(), "GET", base + "/priced" + query, sign).body, kOkBody);
  {
    // Refused by the HTTP layer before any route: framing that could be read two ways.
    RawConnection raw(gw.Port());
    // Content-Length says three bytes while the chunked body ends at its zero chunk, so the two
    // headers disagree on where the request stops.
    ASSERT_TRUE(raw.Send("POST " + base + "/open HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
    bool closed = false;
    EXPECT_TRUE(raw.Receive(5, &closed).starts_with("HTTP/1.1 400 "));
    // The connection must end too: with the framing in doubt, the gateway cannot tell where a next
    // request would begin.
    EXPECT_TRUE(closed);
  }

  Reply metrics = Call(admin, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_TRUE(metrics.Header("Content-Type").starts_with("text/plain; version=0.0.4")) << metrics.Header("Content-Type");
  const std::string& text = metrics.body;
  const std::string o = std::to_string(open);
  const std::string c = std::to_string(closed);
  struct Expect {
    std::string series;
    double value;
  };
  // The unknown path is counted under route "none", which keeps caller-chosen paths out of the
  // labels. That count is 2 and not 3, because the request refused for its framing appears only
  // under gateway_http_refusals_total. The slots gauge is back at 0 once the calls are over.
  const std::vector<Expect> expected = {
      {"gateway_requests_total{code=\"0\",route=\"" + o + "\"}", 3},
      {"gateway_requests_total{code=\"1004\",route=\"none\"}", 2},
      {"gateway_requests_total{code=\"1003\",route=\"" + c + "\"}", 1},
      {"gateway_request_duration_seconds_count{route=\"" + o + "\"}", 3},
      {"gateway_upstream_attempts_total{outcome=\"ok\",route=\"" + o + "\"}", 3},
      {"gateway_slot_refusals_total{route=\"" + c + "\"}", 1},
      {"gateway_slots_held{route=\"" + o + "\"}", 0},
      {"gateway_charges_total{result=\"committed\",route=\"" + std::to_string(priced) + "\"}", 2},
      {"gateway_charged_amount_total{route=\"" + std::to_string(priced) + "\"}", 14},
      {"gateway_store_up{store=\"mysql\"}", 1},
      {"gateway_store_up{store=\"redis\"}", 1},
      {"gateway_http_refusals_total{status=\"400\"}", 1},
  };
  // Exact comparison of doubles is fine here, as small whole numbers have exact representations.
  for (const Expect& e : expected) EXPECT_EQ(MetricSample(text, e.series), e.value) << e.series << "\n" << text;
  EXPECT_NE(text.find("gateway_build_info{version=\""), std::string::npos) << text;
  // Account ids must not become labels, since each one would add another set of series.
  EXPECT_EQ(text.find("appid"), std::string::npos);
  EXPECT_EQ(gw.Output().find(R"("msg":"access")"), std::string::npos);  // the access log is off by default

  const std::string dir = WorkingDirectory();
  std::ofstream(dir + "/metrics.txt") << text;
  auto [lint, lintOut] = shell("promtool check metrics < " + dir + "/metrics.txt");
  EXPECT_EQ(lint, 0) << lintOut;

  // A real Prometheus server scrapes the status listener once and counts the requests.
  const int promPort = FreePort();
  std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\nscrape_configs:\n"
                                         << "  - job_name: gateway\n    static_configs:\n"
                                         << "      - targets: [\"127.0.0.1:" << admin << "\"]\n";
  const pid_t prometheus = ::fork();
  ASSERT_GE(prometheus, 0);
  // The child redirects its output and becomes Prometheus. If exec fails it leaves through _exit,
  // so it neither runs the parent's exit handlers nor carries on with the tests.
  if (prometheus == 0) {
    const std::string log = dir + "/prometheus.log";
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "w", stderr);
    const std::string config = "--config.file=" + dir + "/prometheus.yml";
    const std::string data = "--storage.tsdb.path=" + dir + "/data";
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(promPort);
    ::execlp("prometheus", "prometheus", config.c_str(), data.c_str(), listen.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Decoded, the query is sum(gateway_requests_total{route="<id>"}), with the braces, equals sign
  // and quotes percent-encoded for the URL.
  const std::string promQuery = "/api/v1/query?query=sum(gateway_requests_total%7Broute%3D%22" + o + "%22%7D)";
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      answer = Call(promPort, "GET", promQuery).body;
      // Prometheus gives a sample as a pair of time and quoted value, such as [1718000000,"3"], so
      // the closing bracket pins the match to a whole value of 3. Before the first scrape the
      // result is empty and the loop goes on.
      if (answer.find("\"3\"]") != std::string::npos) break;
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ::kill(prometheus, SIGTERM);
  ::waitpid(prometheus, nullptr, 0);
  EXPECT_NE(answer.find("\"3\"]"), std::string::npos) << answer;
  // With an error code, a failed clean-up does not throw and so cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(StatusTest, AccessLogRecordsEachRequest) {
  Sql sql;
  const std::string db = TestDatabase(sql);
  Backend backend([](const Seen&) { return Answer{200, {{"Content-Type", "application/json"}}, kOkBody}; });
  const std::int64_t priced = UniqueId();
  const std::string base = "/status/access" + std::to_string(UniqueId());
  AddRoute(sql, db, {priced, base + "/priced", backend.Url(), 7});
  Gateway::Options o;
  o.serverLines = "  accessLog: true\n";
  Gateway gw(db, o);
  const std::string appid = AddAccount(sql, "access", "k", 100);
  const Headers sign = Signed(appid, "k");
  // The body {"q":1} is seven bytes long, which is the bytes_in checked below; that the price is
  // also 7 is a coincidence.
  EXPECT_EQ(Call(gw.Port(), "POST", base + "/priced?appid=" + appid, sign, "{\"q\":1}").body, kOkBody);
  EXPECT_NE(Call(gw.Port(), "GET", base + "/none?appid=" + appid, sign).body.find("1004"), std::string::npos);
  {
    // A head the HTTP layer refuses still leaves a record: what is known of it.
    RawConnection raw(gw.Port());
    // Two Content-Length headers with different values leave the body's length undecided.
    ASSERT_TRUE(raw.Send("GET " + base + "/priced HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"));
    bool closed = false;
    EXPECT_TRUE(raw.Receive(5, &closed).starts_with("HTTP/1.1 400 "));
  }

  // One record per request, each on a line of its own.
  auto record = [&](const std::string& path) {
    const std::string output = gw.Output();
    for (std::size_t at = 0; (at = output.find(R"("msg":"access")", at)) != std::string::npos; ++at) {
      // On the first line of output rfind returns npos, and adding 1 wraps it to 0, the start of
      // the text. If no record matches, the lambda returns an empty string and the field checks
      // fail.
      const std::size_t begin = output.rfind('\n', at) + 1;
      const std::string line = output.substr(begin, output.find('\n', at) - begin);
      if (line.find("\"path\":\"" + path + "\"") != std::string::npos) return line;
    }
    return std::string();
  };
  // The access record itself: the error line naming the path comes before it.
  ASSERT_TRUE(gw.WaitForOutput("\"path\":\"" + base + "/none\""));
  // The wait above was for the later request, so the record of this earlier one is expected to be
  // in the output already.
  const std::string charged = record(base + "/priced");
  for (const std::string& field :
       {"\"route\":\"" + std::to_string(priced) + "\"", "\"appid\":\"" + appid + "\"", std::string("\"method\":\"POST\""),
        std::string("\"status\":200"), std::string("\"error_code\":0"), std::string("\"charged\":7"),
        std::string("\"attempts\":1"), std::string("\"bytes_in\":7"), std::string("\"client\":\"127.0.0.1\"")}) {
    EXPECT_NE(charged.find(field), std::string::npos) << field << " in " << charged;
  }
  const std::string refused = record(base + "/none");
  for (std::string_view field : {"\"route\":\"none\"", "\"error_code\":1004", "\"charged\":0", "\"attempts\":0"}) {
    EXPECT_NE(refused.find(field), std::string::npos) << field << " in " << refused;
  }
  ASSERT_TRUE(gw.WaitForOutput("\"status\":400"));
  const std::string output = gw.Output();
  // This record is looked up by its status, as the other two requests are not answered with HTTP
  // 400.
  const std::size_t at = output.find("\"status\":400");
  const std::string framing = output.substr(output.rfind('\n', at) + 1, output.find('\n', at) - output.rfind('\n', at) - 1);
  for (std::string_view field : {"\"msg\":\"access\"", "\"route\":\"none\"", "\"client\":\"127.0.0.1\"", "\"bytes_out\":"}) {
    EXPECT_NE(framing.find(field), std::string::npos) << field << " in " << framing;
  }
  // The second header in the list is the sign header; its value must not appear anywhere in the
  // output.
  EXPECT_EQ(gw.Output().find(sign[1].second), std::string::npos) << "the sign header reached the log";
  EXPECT_EQ(charged.find("\"q\""), std::string::npos) << "the body reached the log";
}

}  // namespace
}  // namespace e2e
