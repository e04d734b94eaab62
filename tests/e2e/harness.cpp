/*
 * Runs the gateway as a real process and plays everything around it for the end-to-end tests. A
 * test usually adds routes and accounts through Sql, starts a Backend, starts a Gateway whose
 * written config names the stores, then sends calls to its port and reads back the rows, metrics
 * and logs. Backend and Relay each use an acceptor thread plus a thread per connection; mu_ guards
 * their descriptor and thread lists, and teardown shuts sockets down to wake blocked threads
 * before joining them. Relay sits between a client and a server on this machine, and CommitRelay
 * uses it to lose a commit or its reply.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <mysql.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zxbase/common/md5.h"

namespace e2e {
namespace {

// HTTP header names compare without regard to case. The casts matter: std::tolower is undefined
// for a negative char.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The first match wins when a header is repeated. A missing header and an empty one both give an
// empty string.
std::string headerOf(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

std::pair<std::string, unsigned> splitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("address without port: " + addr);
  return {addr.substr(0, colon), static_cast<unsigned>(std::stoul(addr.substr(colon + 1)))};
}

// send may take only part of the data, so the rest is sent again until none is left. MSG_NOSIGNAL
// turns a write to a closed peer into an error here instead of a SIGPIPE that would end the test
// process.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Buffered reads from a socket.
class Reader {
 public:
  // Borrows the descriptor and never closes it. Bytes read past one message stay in buf_, so a
  // connection needs the same Reader for all its messages.
  explicit Reader(int fd) : fd_(fd) {}
  // Reads until `delim`; returns the text before it, nothing at EOF.
  std::optional<std::string> Until(std::string_view delim) {
    for (;;) {
      // The whole buffer is searched after each read, so a delimiter split between two reads is
      // still found.
      if (auto at = buf_.find(delim); at != std::string::npos) {
        std::string out = buf_.substr(0, at);
        buf_.erase(0, at + delim.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Gives nothing if the stream ends before `n` bytes; what did arrive stays in buf_.
  std::optional<std::string> Exactly(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  std::string Rest() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

 private:
  // False means no more data, whether the peer closed in order or the connection failed; callers
  // cannot tell the two apart.
  bool fill() {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }
  int fd_;
  std::string buf_;
};

// Parses "Name: value" lines after the first line of a head.
Headers parseHeaders(const std::string& head, std::string* firstLine) {
  Headers out;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *firstLine = line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of blanks alone find_first_not_of returns npos, and the erase then leaves it
    // empty.
    value.erase(0, value.find_first_not_of(" \t"));
    out.emplace_back(line.substr(0, colon), value);
  }
  return out;
}

// Reads a body framed by `headers`: chunked, Content-Length, or (when
// `toEof`) everything up to the end of the connection.
std::optional<std::string> readBody(Reader& rd, const Headers& headers, bool toEof) {
  // Chunked framing is tried before Content-Length. An empty optional means the body was cut
  // short, while no framing at all without `toEof` means an empty body, as for a GET request.
  if (sameName(headerOf(headers, "Transfer-Encoding"), "chunked")) {
    std::string body;
    for (;;) {
      auto sizeLine = rd.Until("\r\n");
      if (!sizeLine) return std::nullopt;
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1" gives
      // 26 and a chunk extension is ignored.
      std::size_t size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) {
        while (true) {  // trailers
          auto t = rd.Until("\r\n");
          if (!t || t->empty()) break;
        }
        return body;
      }
      auto chunk = rd.Exactly(size);
      // The two extra bytes are the line end after each chunk's data; left unread, they would be
      // taken for the next size line.
      if (!chunk || !rd.Exactly(2)) return std::nullopt;
      body += *chunk;
    }
  }
  std::string length = headerOf(headers, "Content-Length");
  if (!length.empty()) return rd.Exactly(std::stoul(length));
  if (toEof) return rd.Rest();
  return std::string();
}

// Returns -1 instead of throwing, because Gateway's start-up loop expects refusals while it polls.
// The receive buffer is set before connect, since TCP settles the window scale during the
// handshake. The caller owns the descriptor.
int connectTo(int port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `port` goes both ways: 0 asks the kernel for a free port, another number asks for that one, and
// the port really bound is written back. The caller owns the listening descriptor.
int listenOn(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A file that does not exist reads as empty, so callers may poll a log before the process has
// created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// An empty variable counts as unset.
std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(std::string("environment variable ") + name +
                             " is not set: start the stores with "
                             "eval \"$(bash scripts/services start)\" or run scripts/test");
  }
  return v;
}

// ---------------------------------------------------------------- Sql

struct Sql::Conn {
  MYSQL* m = nullptr;
  void check(int rc, const std::string& what) {
    if (rc != 0) throw std::runtime_error(what + ": " + mysql_error(m));
  }
};

Sql::Sql(const std::string& address) : conn_(std::make_unique<Conn>()) {
  // An empty address means the environment's server; the Galera tests pass a node's address
  // instead.
  auto [host, port] = splitAddr(address.empty() ? RequireEnv("GATEWAY_MYSQL_ADDR") : address);
  std::string user = RequireEnv("GATEWAY_MYSQL_USER");
  std::string password = RequireEnv("GATEWAY_MYSQL_PASSWORD");
  conn_->m = mysql_init(nullptr);
  mysql_options(conn_->m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(conn_->m, host.c_str(), user.c_str(), password.c_str(), nullptr, port,
                         nullptr, 0) == nullptr) {
    // The message is copied before mysql_close frees the handle that holds it. The handle must be
    // closed here because a constructor that throws never reaches the destructor.
    std::string err = mysql_error(conn_->m);
    mysql_close(conn_->m);
    conn_->m = nullptr;
    throw std::runtime_error("cannot connect to MySQL at " + host + ":" + std::to_string(port) +
                             ": " + err);
  }
}

Sql::~Sql() {
  if (conn_->m != nullptr) mysql_close(conn_->m);
}

void Sql::Exec(const std::string& statement) {
  conn_->check(mysql_real_query(conn_->m, statement.data(), statement.size()), statement);
  // A result has to be fetched and freed even when nobody wants it, or the connection refuses the
  // next statement. Statements without a result give a null pointer here.
  if (MYSQL_RES* res = mysql_store_result(conn_->m)) mysql_free_result(res);
}

std::vector<std::map<std::string, std::optional<std::string>>> Sql::Rows(const std::string& query) {
  conn_->check(mysql_real_query(conn_->m, query.data(), query.size()), query);
  MYSQL_RES* res = mysql_store_result(conn_->m);
  if (res == nullptr) throw std::runtime_error(query + ": no result");
  std::vector<std::map<std::string, std::optional<std::string>>> rows;
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // The lengths are needed because a value may hold zero bytes, where a C string would end
    // early.
    unsigned long* lengths = mysql_fetch_lengths(res);
    auto& out = rows.emplace_back();
    // SQL NULL becomes an empty optional, which keeps it apart from an empty string. If two
    // columns share a name, the later one wins.
    for (unsigned i = 0; i < n; ++i) {
      out[fields[i].name] =
          row[i] == nullptr ? std::nullopt : std::optional<std::string>(std::string(row[i], lengths[i]));
    }
  }
  mysql_free_result(res);
  return rows;
}

// Reads the first column of the first row. SQL NULL comes back as an empty string, while a query
// without rows throws; the result is freed before that throw.
std::string Sql::Scalar(const std::string& query) {
  conn_->check(mysql_real_query(conn_->m, query.data(), query.size()), query);
  MYSQL_RES* res = mysql_store_result(conn_->m);
  if (res == nullptr) throw std::runtime_error(query + ": no result");
  MYSQL_ROW row = mysql_fetch_row(res);
  std::string out;
  bool found = row != nullptr;
  if (found && row[0] != nullptr) out.assign(row[0], mysql_fetch_lengths(res)[0]);
  mysql_free_result(res);
  if (!found) throw std::runtime_error(query + ": no row");
  return out;
}

std::string Sql::Quote(std::string_view text) {
  // The client library asks for room for every byte to be escaped, plus a terminator. "it's" gets
  // 4 * 2 + 1 = 9 bytes, uses 5 of them, and is then cut to that length and put in quotes.
  std::string out(text.size() * 2 + 1, '\0');
  auto n = mysql_real_escape_string(conn_->m, out.data(), text.data(),
                                    static_cast<unsigned long>(text.size()));
  out.resize(n);
  return "'" + out + "'";
}

// One database per test process, made on the first call; later calls only return its name. Routes
// are private to it, but `user` is a view on thirdparty.user, so accounts are shared with other
// runs and need distinct appids.
std::string TestDatabase(Sql& sql) {
  static std::once_flag once;
  static std::string name = "gw_e2e_" + std::to_string(::getpid());
  std::call_once(once, [&] {
    sql.Exec("DROP DATABASE IF EXISTS " + name);
    sql.Exec("CREATE DATABASE " + name);
    sql.Exec("CREATE TABLE " + name + ".front_proxy LIKE thirdparty.front_proxy");
    sql.Exec("CREATE VIEW " + name + ".user AS SELECT * FROM thirdparty.user");
    // The drop opens its own connection because the caller's Sql may be gone by exit. `name` was
    // built before this handler was registered, so it still exists when the handler runs. An
    // exception leaving an exit handler would end the process, hence the catch.
    std::atexit([] {
      try {
        Sql s;
        s.Exec("DROP DATABASE IF EXISTS " + name);
      } catch (...) {
      }
    });
  });
  return name;
}

std::int64_t UniqueId() {
  static std::atomic<std::int64_t> counter{0};
  // Each process gets a block of 10000 ids: pid 1234 starts at 1,000,000,000 + 1234 * 10000 =
  // 1,012,340,000. The highest block ends at 1,999,999,999, which still fits a signed 32-bit
  // column.
  return 1'000'000'000 + (::getpid() % 100000) * 10000 + counter.fetch_add(1);
}

// `series` must be the full name with any labels, at the start of a line and followed by a space.
// A "# HELP" line naming the same metric is therefore passed over. Returns -1 if there is no such
// sample.
double MetricSample(const std::string& text, const std::string& series) {
  std::size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

void AddRoute(Sql& sql, const std::string& database, const RouteRow& r) {
  sql.Exec("INSERT INTO " + database +
           ".front_proxy (id, url, status, timeout, remark, server, price, pool_size) VALUES (" +
           std::to_string(r.id) + "," + sql.Quote(r.url) + "," + std::to_string(r.status) +
           ",30,'e2e'," + sql.Quote(r.server) + "," + std::to_string(r.price) + "," +
           std::to_string(r.poolSize) + ")");
}

// A missing secret is stored as SQL NULL, not as an empty string. The appid joins tag, run and id,
// as in "calm-123456-1012340000".
std::string AddAccount(Sql& sql, std::string_view tag, std::optional<std::string> secret,
                       std::int64_t amount) {
  // the random part keeps appids apart from rows left by earlier runs
  static const std::string run = std::to_string(std::random_device{}() % 1000000);
  std::string appid = std::string(tag) + "-" + run + "-" + std::to_string(UniqueId());
  sql.Exec("INSERT INTO thirdparty.user (appid, secretkey, amount) VALUES (" + sql.Quote(appid) +
           "," + (secret ? sql.Quote(*secret) : std::string("NULL")) + "," +
           std::to_string(amount) + ")");
  return appid;
}

// Throws for an unknown appid, since Scalar finds no row.
std::int64_t Balance(Sql& sql, const std::string& appid) {
  return std::stoll(sql.Scalar("SELECT amount FROM thirdparty.user WHERE appid=" + sql.Quote(appid)));
}

std::vector<std::map<std::string, std::optional<std::string>>> LogRows(Sql& sql,
                                                                        const std::string& appid) {
  return sql.Rows("SELECT * FROM thirdparty.log WHERE appid=" + sql.Quote(appid) + " ORDER BY id");
}

// ---------------------------------------------------------------- Backend

std::string Seen::Header(std::string_view name) const { return headerOf(headers, name); }

Backend::Backend(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = listenOn(&port_);  // port_ 0: any free port
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of the listening socket makes accept4 fail, which ends this
      // loop. An interrupted accept, or a client that left early, does not.
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // The descriptor and its worker are recorded under one lock, so that teardown finds both.
      connFds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The order matters. stopping_ is set before the socket is shut down, and the acceptor is joined
// before the lists are read, so that no connection can be added afterwards.
Backend::~Backend() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each worker takes mu_ in
    // serve() before it ends; joining under the lock would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
}

// Returns a copy, since workers may still be appending.
std::vector<Seen> Backend::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t Backend::Count() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

// The descriptor leaves connFds_ and is closed under the same lock. Otherwise the destructor could
// shut down a number that the system had already given to another socket.
void Backend::serve(int fd) {
  serveConnection(fd);
  std::lock_guard lock(mu_);
  connFds_.erase(std::find(connFds_.begin(), connFds_.end(), fd));
  ::close(fd);
}

// Serves requests on one connection until the peer closes, a request is cut short, or an answer
// asks for the connection to end. serve() closes the descriptor afterwards.
void Backend::serveConnection(int fd) {
  Reader rd(fd);
  try {
    for (;;) {
      auto head = rd.Until("\r\n\r\n");
      if (!head) return;
      Seen req;
      std::string line;
      req.headers = parseHeaders(*head, &line);
      std::istringstream first(line);
      first >> req.method >> req.target;
      auto body = readBody(rd, req.headers, false);
      if (!body) return;
      req.body = std::move(*body);
      {
        // The request is recorded before the handler runs, so Count() includes requests still
        // waiting for their answer. The handler runs without the lock: it may block or call
        // Requests(), but several workers can be in it at once.
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      Answer a = handler_(req);
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      if (a.resetMidBody) {
        // No length: the body runs to the end of the connection, which breaks.
        writeAll(fd, out + "\r\n" + a.body.substr(0, a.body.size() / 2));
        // Gives the peer time to read the first half; a reset can discard data that has arrived
        // but has not been read.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        linger reset{1, 0};  // closing now sends a reset, not an orderly end
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return;
      }
      if (a.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // A chunk of size 0 ends the body, so an empty body must send only the terminator. For 26
        // bytes the size line is "1a".
        if (!a.body.empty()) {
          std::ostringstream size;
          size << std::hex << a.body.size();
          out += size.str() + "\r\n" + a.body + "\r\n";
        }
        out += "0\r\n\r\n";
      } else {
        out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
        // The announced length stays that of the whole body: a 10-byte body says 10, sends 5, and
        // the shutdown below leaves the peer short.
        out += a.dropMidBody ? a.body.substr(0, a.body.size() / 2) : a.body;
      }
      writeAll(fd, out);
      if (a.dropMidBody || sameName(req.Header("Connection"), "close")) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  } catch (const std::exception&) {
    // the peer went away
  }
}

// ---------------------------------------------------------------- client

std::string Reply::Header(std::string_view name) const { return headerOf(headers, name); }

// Tells an empty header from a missing one, which Header() cannot.
bool Reply::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return sameName(h.first, name); });
}

struct Client::Conn {
  // The Reader lives as long as the connection, so bytes read beyond one reply are kept for the
  // next Send. Its -1 only holds the place until the constructor has connected.
  int fd = -1;
  Reader rd{-1};
};

Client::Client(int port) : port_(port), conn_(std::make_unique<Conn>()) {
  conn_->fd = connectTo(port);
  if (conn_->fd < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  conn_->rd = Reader(conn_->fd);
}

Client::~Client() { ::close(conn_->fd); }

// Sends one request and waits for its reply without a time limit. With `close` false, the same
// Client can send again on the same connection.
Reply Client::Send(const std::string& method, const std::string& target, const Headers& headers,
                   const std::string& body, bool close) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\n";
  if (close) out += "Connection: close\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // POST and PUT state a length even when it is 0, so the server knows that no body follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n" + body;
  writeAll(conn_->fd, out);
  Reply reply;
  auto head = conn_->rd.Until("\r\n\r\n");
  if (!head) throw std::runtime_error("connection closed before a reply");
  reply.headers = parseHeaders(*head, &reply.statusLine);
  // In "HTTP/1.1 200 OK" the status code is the three characters from offset 9.
  reply.status = std::stoi(reply.statusLine.substr(9, 3));
  // Only when the connection will close may an unframed body run to its end; on a kept connection
  // that read would wait for data that never comes.
  auto got = readBody(conn_->rd, reply.headers, close);
  if (!got) throw std::runtime_error("reply body cut short");
  reply.body = std::move(*got);
  return reply;
}

RawConnection::RawConnection(int port, int receiveBuffer) : fd_(connectTo(port, receiveBuffer)) {
  if (fd_ < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

RawConnection::~RawConnection() { ::close(fd_); }

// Returns false instead of throwing when the peer is gone; part of the bytes may have been sent by
// then.
bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Collects bytes until `most` have come, the time is up or the connection ends. `closed` becomes
// true only in the last case, so a timeout returns what came so far with `closed` false.
std::string RawConnection::Receive(double seconds, bool* closed, std::size_t most) {
  std::string out;
  *closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (out.size() < most) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, most - out.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // end of stream or reset
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Opens a new connection for each call and asks the server to close it after the reply.
Reply Call(int port, const std::string& method, const std::string& target, const Headers& headers,
           const std::string& body) {
  return Client(port).Send(method, target, headers, body, true);
}

// The digest covers appid, timestamp and secret joined without separators: "calm", "1" and "k" are
// hashed as "calm1k". The result is sent in upper case.
Headers Signed(std::string_view appid, std::string_view secret, std::string_view timestamp) {
  std::string sign = zxbase::GetMd5String(std::string(appid) + std::string(timestamp) + std::string(secret));
  std::transform(sign.begin(), sign.end(), sign.begin(), ::toupper);
  return {{"timestamp", std::string(timestamp)}, {"sign", sign}};
}

namespace {
std::string lowerHex(const unsigned char* bytes, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}
}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return lowerHex(md, n);
}

// The HMAC covers `canonical` alone; appid, timestamp and nonce are merely copied into the header.
// A test can thus send values that differ from those it signed.
std::pair<std::string, std::string> AuthorizationV2(std::string_view appid, std::string_view secret,
                                                    std::string_view timestamp, std::string_view nonce,
                                                    std::string_view canonical) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  const std::string key(secret);
  HMAC(EVP_sha256(), key.c_str(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), md, &n);
  return {"Authorization", "GW2-HMAC-SHA256 appid=" + std::string(appid) + ", timestamp=" + std::string(timestamp) +
                               ", nonce=" + std::string(nonce) + ", signature=" + lowerHex(md, n)};
}

// ---------------------------------------------------------------- Gateway

int FreePort() {
  // Nothing holds the port once this returns, so it should be bound soon.
  int port = 0;
  ::close(listenOn(&port));
  return port;
}

Relay::Relay(std::string target, bool up) : target_(std::move(target)) {
  if (up) Up();
}

Relay::~Relay() { Down(); }

// Down() leaves port_ as it was, so a later Up() listens on the same port again and clients
// configured with it can reconnect.
void Relay::Up() {
  listenFd_ = listenOn(&port_);
  acceptor_ = std::thread([this, fd = listenFd_] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // A connection that is not admitted is still accepted first, so the client sees it open and
      // then close.
      if (!Admit()) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      pumps_.emplace_back([this, client] { pump(client); });
    }
  });
}

// A second call does nothing, which lets the destructor follow an explicit Down(). Descriptors are
// shut down first to wake the pumps and closed only after the pumps are joined, so no pump ever
// works on a reused number.
void Relay::Down() {
  if (listenFd_ < 0) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  std::lock_guard lock(mu_);
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

// Copies bytes both ways between a client and the target until either side ends. Only the port of
// target_ is used, since connectTo goes to the loopback address. Both descriptors stay in fds_,
// and Down() closes them.
void Relay::pump(int client) {
  auto [host, port] = splitAddr(target_);
  Link link{client, connectTo(static_cast<int>(port))};
  if (link.upstream < 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard lock(mu_);
    fds_.push_back(link.upstream);
  }
  // Index 0 is the client and 1 the upstream, so 1 - i is the other end.
  pollfd fds[2] = {{client, POLLIN, 0}, {link.upstream, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      const bool toServer = i == 0;
      {
        // Inspect runs before the bytes are forwarded and may clear this link's flags, so it can
        // hold back the very bytes it is shown. It runs under mu_ and must not lock it again.
        std::lock_guard lock(mu_);
        Inspect(link, toServer, std::string_view(buf, static_cast<std::size_t>(n)));
      }
      // Bytes for a muted direction are read and dropped: their sender sees its writes succeed
      // while the other side hears nothing.
      if (!(toServer ? link.toServer : link.toClient)) continue;
      if (::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
    }
    if (done) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(link.upstream, SHUT_RDWR);
}

// Prepares one fault for the next COMMIT on any link; fired_ then tells the test that it has
// happened.
void CommitRelay::Arm(Fault fault) {
  std::lock_guard lock(mu_);
  armed_ = fault;
  fired_ = false;
}

// Ends the connections hit by the last fault, whose ends would otherwise keep waiting in silence.
// A fault that is armed but has not fired stays armed.
void CommitRelay::Heal() {
  std::lock_guard lock(mu_);
  for (int fd : faulty_) ::shutdown(fd, SHUT_RDWR);
  faulty_.clear();
  shut_ = false;
}

// Applies the armed fault when a COMMIT passes towards the server on a link still open both ways.
// The pattern is 4 header bytes, 1 command byte and 6 letters, 11 in all; the length is given
// because its zero bytes would end a C string.
void CommitRelay::Inspect(Link& link, bool toServer, std::string_view bytes) {
  // COM_QUERY "COMMIT" as the client library sends it: a 7-byte packet, sequence 0.
  static const std::string kCommit("\x07\x00\x00\x00\x03" "COMMIT", 11);
  if (!toServer || !armed_ || !link.toServer || !link.toClient || bytes.find(kCommit) == std::string_view::npos) {
    return;
  }
  // With kDrop the server never receives the COMMIT. With the other faults it does, and only its
  // reply is lost, so the client cannot know whether the transaction was committed.
  const bool drop = *armed_ == Fault::kDrop;
  (drop ? link.toServer : link.toClient) = false;
  shut_ = *armed_ == Fault::kMuteAndShut;
  if (shut_) {
    // Every other connection is cut as well, which leaves only the muted one open.
    for (int fd : fds_) {
      if (fd != link.client && fd != link.upstream) ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Disarming makes the fault strike once; later commits pass untouched.
  armed_.reset();
  faulty_ = {link.client, link.upstream};
  fired_ = true;
}

// Runs one command on its own connection and returns the reply as text: integers in decimal, a
// missing value as "(nil)". Lengths go with the arguments, so these may hold zero bytes or spaces.
// Replies without a string, such as arrays, give an empty string.
std::string RedisCommand(const std::vector<std::string>& args, const std::string& address) {
  auto [host, port] = splitAddr(address.empty() ? RequireEnv("GATEWAY_REDIS_ADDR") : address);
  std::unique_ptr<redisContext, void (*)(redisContext*)> ctx(redisConnect(host.c_str(), static_cast<int>(port)),
                                                             redisFree);
  if (!ctx || ctx->err) throw std::runtime_error("redis connect: " + std::string(ctx ? ctx->errstr : "no memory"));
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(ctx.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (reply == nullptr) throw std::runtime_error("redis command: " + std::string(ctx->errstr));
  // Owned before the switch, so the reply is freed even when an error reply throws.
  std::unique_ptr<redisReply, void (*)(void*)> owned(reply, freeReplyObject);
  switch (reply->type) {
    case REDIS_REPLY_INTEGER: return std::to_string(reply->integer);
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_ERROR: throw std::runtime_error("redis error: " + std::string(reply->str, reply->len));
    default: return reply->str ? std::string(reply->str, reply->len) : std::string();
  }
}

// The text ends inside the mysql section, so Gateway can append its timeout lines there. Keep
// maxOpenConns last: the failure rows test replaces everything from that key to the end.
std::string StoresYaml(const std::string& database, const std::string& redisAddr, const std::string& redisTimeout) {
  return "databases:\n"
         "  redis: \"other=" + (redisAddr.empty() ? RequireEnv("GATEWAY_REDIS_ADDR") : redisAddr) + "\"\n" +
         (redisTimeout.empty() ? "" : "  redisTimeout: " + redisTimeout + "\n") +
         "  mysql:\n"
         "    address: \"" + RequireEnv("GATEWAY_MYSQL_ADDR") + "\"\n"
         "    userName: \"" + RequireEnv("GATEWAY_MYSQL_USER") + "\"\n"
         "    passWord: \"" + RequireEnv("GATEWAY_MYSQL_PASSWORD") + "\"\n"
         "    dbName: " + database + "\n"
         "    maxOpenConns: 60\n";
}

std::string WorkingDirectory() {
  // mkdtemp writes the final name into this buffer, so it must be an array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/gw-e2e.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/etc");
  std::filesystem::create_directories(dir + "/zxlog");
  return dir;
}

// Runs a program in `dir` to its end, with its output in run.out and run.err. A time limit of 0
// means none, and an empty `program` means the gateway itself.
Finished RunBinary(const std::string& dir, const std::vector<std::string>& args,
                   double limitSeconds, std::string_view watchFor, const std::string& program) {
  std::string binary = program.empty() ? RequireEnv("GATEWAY_BINARY") : program;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child leaves through _exit, not exit, so that it does not run the parent's exit
    // handlers; one of them drops the test database.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int out = ::open("run.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open("run.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv{binary.data()};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  std::optional<std::chrono::steady_clock::time_point> seen;
  // Polling is needed only for a limit or a text to watch for; otherwise waitpid simply blocks.
  // With a text but no limit, 1e9 seconds stands for no limit.
  if (limitSeconds > 0 || !watchFor.empty()) {
    const auto limit = start + std::chrono::duration<double>(limitSeconds > 0 ? limitSeconds : 1e9);
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      const auto now = std::chrono::steady_clock::now();
      if (!seen && !watchFor.empty() &&
          (readFile(dir + "/run.out") + readFile(dir + "/run.err")).find(watchFor) !=
              std::string::npos) {
        seen = now;
      }
      if (now >= limit) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    ::waitpid(pid, &status, 0);
  }
  const auto end = std::chrono::steady_clock::now();
  // Death by a signal is reported as a shell does, 128 plus its number: SIGKILL, which is 9, gives
  // 137.
  Finished f{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
             readFile(dir + "/run.out"), readFile(dir + "/run.err")};
  // Written between two looks: it came at the end, at the latest.
  if (!seen && !watchFor.empty() && (f.out + f.err).find(watchFor) != std::string::npos) seen = end;
  if (seen) f.afterWatched = std::chrono::duration<double>(end - *seen).count();
  return f;
}

// Writes the config, starts the gateway and returns once its port accepts a connection. It throws,
// with the gateway's output, if the process ends first or does not listen within 30 s.
Gateway::Gateway(const std::string& database, Options options) {
  std::string binary = RequireEnv("GATEWAY_BINARY");
  dir_ = WorkingDirectory();
  {
    int probe = listenOn(&port_);  // a free port, released just before the gateway binds it
    ::close(probe);
  }
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // fork. The timeout lines follow the stores text, so `options.stores` must also end inside its
  // mysql section.
  std::ofstream(dir_ + "/etc/config.yaml")
      << "server:\n"
      << "  address: \"127.0.0.1:" << port_ << "\"\n"
      << "  forwardDelay: " << options.forwardDelay << "\n"
      << options.serverLines
      << (options.stores.empty() ? StoresYaml(database, options.redisAddr, options.redisTimeout) : options.stores)
      << (options.mysqlConnectTimeout.empty() ? ""
                                              : "    connectTimeout: " + options.mysqlConnectTimeout + "\n")
      << (options.mysqlQueryTimeout.empty() ? ""
                                            : "    queryTimeout: " + options.mysqlQueryTimeout + "\n")
      << "addressMap:\n  north: 1001\n";
  std::ofstream(dir_ + "/zxlog/config.yaml") << "level: info\nstdout: true\n";

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    int out = ::open("output.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A gateway that fails to come up is ended and its directory removed.
  auto fail = [this](const std::string& what) {
    // The output is read before its directory is removed. All this is done here because the
    // destructor does not run when the constructor throws.
    const std::string output = Output();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error(what + "; output:\n" + output);
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the process, so its number may be reused; -1 keeps fail() from
      // killing it.
      pid_ = -1;
      fail("gateway exited at start-up");
    }
    int fd = connectTo(port_);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      fail("gateway did not listen on port " + std::to_string(port_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Asks with SIGTERM, waits up to 100 * 20 ms = 2 s, then kills. A process already reaped by
// State() is not signalled again.
Gateway::~Gateway() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Joins two files, first stdout and stderr, then the log file, so lines are in time order only
// within each part.
std::string Gateway::Output() const {
  return readFile(dir_ + "/output.log") + readFile(dir_ + "/zxlog/logfile.log");
}

void Gateway::Signal(int sig) const {
  // The check matters: kill with pid -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

// Returns "running" if the time runs out first.
std::string Gateway::WaitForEnd(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string state = State();
  while (state == "running" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state = State();
  }
  return state;
}

// A process can be reaped only once: the first call after its end gives "exit 0" or "signal 9",
// for example, and later calls give just "ended". Keep the first answer if the cause matters.
std::string Gateway::State() {
  if (pid_ <= 0) return "ended";
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return "running";
  pid_ = -1;
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                             : "exit " + std::to_string(WEXITSTATUS(status));
}

namespace {
// A size line ("VmRSS", "VmHWM") of /proc/<pid>/status, in KiB.
long statusKiB(int pid, std::string_view field) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow directly, so a longer field name does not match. From "VmRSS:   1234
    // kB", stol skips the blanks, stops at the unit and gives 1234.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  throw std::runtime_error("no " + std::string(field) + " for process " + std::to_string(pid));
}
}  // namespace

long Gateway::ResidentKiB() const { return statusKiB(pid_, "VmRSS"); }

// VmHWM is the highest resident size so far and does not fall when memory is given back. An ended
// process has no such line, so this throws.
long Gateway::PeakKiB() const { return statusKiB(pid_, "VmHWM"); }

bool Gateway::WaitForOutput(std::string_view text, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches text written during the final sleep, and makes a wait of 0 seconds a
  // single check.
  return Output().find(text) != std::string::npos;
}

}  // namespace e2e
