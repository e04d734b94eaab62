#pragma once
// What the end-to-end tests stand on: the stores named by the environment
// (scripts/services), a database of this test process, the built gateway
// binary started in a temporary working directory with its own
// configuration, small HTTP backends inside the test process, and a plain
// HTTP client that returns replies as they came over the wire.
//
//   e2e::Sql sql;                                    // connects to GATEWAY_MYSQL_ADDR
//   auto db = e2e::TestDatabase(sql);                // own front_proxy, user = thirdparty.user
//   e2e::Backend backend([](const e2e::Seen&) { return e2e::Answer{200, {}, "{\"error_code\":0}"}; });
//   sql.Exec("INSERT INTO " + db + ".front_proxy ...");
//   e2e::Gateway gw(db);                             // started, listening
//   e2e::Reply r = e2e::Call(gw.Port(), "POST", "/p?appid=a", {{"sign", "..."}}, "body");
//
// Everything listens and connects on 127.0.0.1 only. Failures to set up
// throw std::runtime_error with a message naming what is missing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/gzip.h"

namespace e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of an environment variable; throws naming it when unset.
std::string RequireEnv(const char* name);

// A MySQL connection to the test server, or the one at `address` (host:port),
// with no default database.
class Sql {
 public:
  explicit Sql(const std::string& address = "");
  ~Sql();
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  void Exec(const std::string& statement);
  // Rows as column name to text (nothing for NULL).
  std::vector<std::map<std::string, std::optional<std::string>>> Rows(const std::string& query);
  // The first column of the first row; throws when there is none.
  std::string Scalar(const std::string& query);
  // A quoted SQL string literal of `text`.
  std::string Quote(std::string_view text);

 private:
  struct Conn;
  std::unique_ptr<Conn> conn_;
};

// Creates (once per test process) the database "gw_e2e_<pid>" holding a
// front_proxy table shaped like thirdparty.front_proxy and `user` as a view of
// thirdparty.user, so that the check and billing see one balance, as with
// dbName thirdparty. Returns its name.
std::string TestDatabase(Sql& sql);

// A number unique within this test run, for route ids and appids.
std::int64_t UniqueId();

// A request as a backend received it.
struct Seen {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

// What a backend answers.
struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  bool chunked = false;      // send the body chunked instead of with Content-Length
  bool dropMidBody = false;  // declare the full length, send half, close
  bool resetMidBody = false;  // declare no length, send half, wait a little, reset the connection
};

// An HTTP/1.1 server on 127.0.0.1 (one thread per connection, keep-alive).
class Backend {
 public:
  using Handler = std::function<Answer(const Seen&)>;
  explicit Backend(Handler handler);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<Seen> Requests() const;
  [[nodiscard]] std::size_t Count() const;

 private:
  void serve(int fd);
  void serveConnection(int fd);
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::thread> workers_;
  std::vector<int> connFds_;
};

// A reply as it came over the wire.
struct Reply {
  std::string statusLine;
  int status = 0;
  Headers headers;
  std::string body;  // de-chunked
  [[nodiscard]] std::string Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;
};

// A keep-alive connection to 127.0.0.1:port; requests go one after another.
class Client {
 public:
  explicit Client(int port);  // throws when it cannot connect
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Sends one request and reads its reply; with `close` the request says
  // "Connection: close" and the reply may run to the end of the connection.
  Reply Send(const std::string& method, const std::string& target, const Headers& headers = {},
             const std::string& body = "", bool close = false);

 private:
  struct Conn;
  int port_;
  std::unique_ptr<Conn> conn_;
};

// A connection that sends and receives raw bytes, for framing the other
// helpers would not write.
class RawConnection {
 public:
  // Throws when it cannot connect. A `receiveBuffer` above 0 sets SO_RCVBUF
  // before connecting, so that a peer's writes wait for the test's reads.
  explicit RawConnection(int port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // Sends all of `bytes`; false when the peer closed or reset the connection.
  bool Send(std::string_view bytes);
  // What arrives until the peer closes the connection (closed=true) or
  // `seconds` pass with the connection still open (closed=false), or `most`
  // bytes have arrived.
  std::string Receive(double seconds, bool* closed, std::size_t most = SIZE_MAX);

 private:
  int fd_ = -1;
};

// Sends one request on a new connection ("Connection: close" added) and reads
// the reply to its end. Throws when the connection fails.
Reply Call(int port, const std::string& method, const std::string& target,
           const Headers& headers = {}, const std::string& body = "");

// The gateway binary (GATEWAY_BINARY) running in a temporary working
// directory with etc/config.yaml pointing at the test stores and `database`.
class Gateway {
 public:
  struct Options {
    std::string forwardDelay = "0s";
    // databases.mysql.connectTimeout and queryTimeout; empty: not written.
    std::string mysqlConnectTimeout;
    std::string mysqlQueryTimeout;
    // Further lines of the server section, each "  key: value\n".
    std::string serverLines;
    std::string redisAddr;     // empty: GATEWAY_REDIS_ADDR
    std::string redisTimeout;  // empty: the default
    // The databases section; empty: StoresYaml(database, redisAddr, redisTimeout).
    std::string stores;
  };
  explicit Gateway(const std::string& database) : Gateway(database, Options{}) {}
  Gateway(const std::string& database, Options options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // Everything the process wrote so far: standard output and error, and its log file.
  [[nodiscard]] std::string Output() const;
  // "running", or how the process ended ("exit 1", "signal 11").
  [[nodiscard]] std::string State();
  // Waits up to `seconds` for `text` to appear in Output().
  [[nodiscard]] bool WaitForOutput(std::string_view text, double seconds = 5) const;
  // The process's resident size (VmRSS of /proc/<pid>/status) in KiB.
  [[nodiscard]] long ResidentKiB() const;
  // The process's peak resident size so far, in KiB (VmHWM).
  [[nodiscard]] long PeakKiB() const;
  // Sends `sig` to the process.
  void Signal(int sig) const;
  // Waits up to `seconds` for the process to end; State() afterwards.
  [[nodiscard]] std::string WaitForEnd(double seconds);
  // The working directory the process runs in.
  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
};

// The `databases` section of a configuration file for the test stores, with
// `database` as the MySQL default database; `redisAddr` empty: GATEWAY_REDIS_ADDR,
// `redisTimeout` empty: the default.
std::string StoresYaml(const std::string& database, const std::string& redisAddr = "",
                       const std::string& redisTimeout = "");

// A new temporary directory holding empty etc/ and zxlog/ folders.
std::string WorkingDirectory();

// How a run of the binary ended: its exit status (128 + signal when killed)
// and what it wrote.
struct Finished {
  int status = 0;
  std::string out;
  std::string err;
  double afterWatched =
      -1;  // seconds from the first sight of the watched text to the end; -1: never seen
};
// Runs the gateway binary (or `program`) with `args` in `dir` and waits for it
// to end; with a `limitSeconds` above 0, kills it (SIGKILL, status 137) once
// that has passed. With `watchFor`, its output is looked at every 10 ms for
// that text.
Finished RunBinary(const std::string& dir, const std::vector<std::string>& args,
                   double limitSeconds = 0, std::string_view watchFor = {},
                   const std::string& program = "");

// A loopback port that was free a moment ago.
int FreePort();

// A TCP relay on 127.0.0.1 to `target` (host:port) that can be cut off and
// restored, to make a store unreachable for one gateway only.
class Relay {
 public:
  explicit Relay(std::string target) : Relay(std::move(target), true) {}
  virtual ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Closes every relayed connection and refuses new ones.
  void Down();
  // Accepts again, on the same port.
  void Up();

 protected:
  // One relayed connection: its two sockets, and whether each direction
  // still passes its bytes on.
  struct Link {
    int client = -1;
    int upstream = -1;
    bool toServer = true;
    bool toClient = true;
  };
  // A relay whose hooks belong to a derived class: it calls Up() itself once
  // built, and Down() before it is destroyed.
  Relay(std::string target, bool up);
  // Whether a new connection is relayed (false: it is closed at once).
  virtual bool Admit() { return true; }
  // Sees each chunk of bytes before it is passed on (`toServer`: from the
  // client); may stop either direction of `link`. Called with `mu_` held.
  virtual void Inspect(Link& /*link*/, bool /*toServer*/, std::string_view /*bytes*/) {}

  std::mutex mu_;
  std::vector<int> fds_;  // every relayed socket, both sides

 private:
  void pump(int client);
  std::string target_;
  int port_ = 0;
  int listenFd_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

// A TCP relay on 127.0.0.1 to a MySQL server (`target`, host:port) that
// interferes with the first COMMIT a client sends after Arm, to leave a
// transaction's outcome in doubt for the client.
class CommitRelay : public Relay {
 public:
  enum class Fault {
    kDrop,        // the COMMIT never reaches the server; the link falls silent
    kMute,        // the COMMIT reaches the server; its answer never comes back
    kMuteAndShut  // kMute, and every other connection is cut, new ones at once, until Heal
  };
  explicit CommitRelay(std::string target) : Relay(std::move(target), false) { Up(); }
  ~CommitRelay() override { Down(); }
  void Arm(Fault fault);
  // True once the armed fault has met its COMMIT.
  [[nodiscard]] bool Fired() const { return fired_; }
  // Ends the connection whose COMMIT was interfered with (the server then
  // ends its session) and relays new connections again.
  void Heal();

 private:
  bool Admit() override { return !shut_; }
  void Inspect(Link& link, bool toServer, std::string_view bytes) override;
  std::optional<Fault> armed_;
  std::atomic<bool> fired_{false};
  std::atomic<bool> shut_{false};
  std::vector<int> faulty_;  // the interfered connection's two sockets
};

// One command to a Redis server (`address`, by default the test server
// GATEWAY_REDIS_ADDR) on a new connection: an integer reply as its digits, a
// text reply as it is, a nil as "(nil)". Throws on a failed connection or an
// error reply.
std::string RedisCommand(const std::vector<std::string>& args, const std::string& address = "");

// The value of the sample `series` (name and labels as printed, e.g.
// gateway_config_reloads_total{result="ok"}) in a Prometheus text; -1 when absent.
double MetricSample(const std::string& text, const std::string& series);

// --- test data in the stores (all values quoted; ids from UniqueId())

// A route row in `database`.front_proxy.
struct RouteRow {
  std::int64_t id = 0;
  std::string url;
  std::string server;
  std::int64_t price = 0;
  std::int64_t poolSize = 100;
  std::int64_t status = 1;
};
void AddRoute(Sql& sql, const std::string& database, const RouteRow& route);

// A new account in thirdparty.user with a unique appid (prefixed `tag`);
// nothing as secret stores NULL. Returns the appid.
std::string AddAccount(Sql& sql, std::string_view tag, std::optional<std::string> secret,
                       std::int64_t amount);
std::int64_t Balance(Sql& sql, const std::string& appid);
// The thirdparty.log rows of `appid`, oldest first.
std::vector<std::map<std::string, std::optional<std::string>>> LogRows(Sql& sql,
                                                                        const std::string& appid);

using testsupport::Gzip;

// The signing headers for appid, timestamp and secret.
Headers Signed(std::string_view appid, std::string_view secret,
               std::string_view timestamp = "1718000000");

// Lowercase hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// The v2 header "Authorization: GW2-HMAC-SHA256 appid=…, timestamp=…,
// nonce=…, signature=…", the signature the HMAC-SHA256 of `canonical` (the
// six lines of the canonical request, written out by the test) keyed with
// `secret`.
std::pair<std::string, std::string> AuthorizationV2(std::string_view appid, std::string_view secret,
                                                    std::string_view timestamp, std::string_view nonce,
                                                    std::string_view canonical);

}  // namespace e2e
