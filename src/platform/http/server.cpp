/*
 * Accepts TCP connections on the first of several single-threaded I/O contexts and hands each to a
 * context in turn, where a Session serves it until it ends. Listen() fixes the chains and opens
 * the acceptors, and Start() spawns the coroutines before the threads that run them. A stop
 * request or a fatal accept error reaches Wait() through a flag under a mutex. Sessions are
 * touched from outside by posting to their own executor, found through a locked map of weak
 * pointers. Teardown joins the threads first, then shuts the contexts down while everything their
 * handlers use still exists.
 */
#include "platform/http/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <functional>
#include <map>
#include <unordered_map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/fdwrite/fdwrite.h"
#include "platform/http/line.h"
#include "platform/http/session.h"
#include "platform/reactor/reactor.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, which is why awaits unpack
// [ec, ...].
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// "host:port", ":port" or "[v6]:port" into host and port texts.
bool splitAddress(std::string_view addr, std::string& host, std::string& port) {
  // The last colon splits, so the colons inside a bracketed IPv6 host stay in it: "[::1]:80" gives
  // "::1" and "80".
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

void WriteStdout(std::string_view line) {
  static platform::fdwrite::BriefMutex mu;
  std::string text(line);
  text.push_back('\n');
  // The text is complete before the lock is taken, so the lock covers just the write.
  std::lock_guard lock(mu);
  (void)platform::fdwrite::WriteFd(STDOUT_FILENO, text);
}

std::uint64_t RaiseOpenFilesLimit() {
  rlimit lim{};
  // Zero means the limit could not be read; UINT64_MAX stands for no limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // If raising fails, lim still holds the old soft limit, and that is what is returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

// ------------------------------------------------------------------ Impl

// An I/O context whose handlers can be let go before the objects that they
// use: its sockets and acceptors are then destroyed on a context that is shut
// down, with nothing under way on them.
struct Context : asio::io_context {
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};

struct Server::Impl {
  explicit Impl(ServerSettings s) { serving.settings = std::move(s); }
  ~Impl() {
    // Destroys the suspended coroutines while the sessions, heartbeats and Serving they refer to
    // are still alive. The members go in reverse order afterwards, so the acceptors are destroyed
    // before their contexts.
    for (auto& ioc : contexts) ioc->shutdown();
  }

  Serving serving;
  // One per I/O thread; the acceptors run on the first.
  std::vector<std::unique_ptr<Context>> contexts;
  // Without these, run() would return as soon as a context had nothing to do, and its thread would
  // end.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  // Used by the accept loops alone, which share the first context's single thread, so it needs no
  // lock.
  std::size_t nextContext = 0;
  bool acceptingStopped = false;  // on the first context
  std::vector<Step> middleware;
  std::map<std::string, Step> handlers;
  std::vector<tcp::acceptor> acceptors;
  std::vector<std::thread> threads;
  // Guards stopping and failure, which Wait() reads together.
  std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  std::string failure;  // why serving ended, when it failed
  std::atomic<bool> acceptBackoffLogged{false};
  // When each I/O context last ran its heartbeat, in steady-clock ticks.
  std::vector<std::unique_ptr<std::atomic<Clock::rep>>> heartbeats;
  // Every live session, so that a drain or a cut can reach it on its thread.
  std::mutex sessionsMu;
  // Weak, so the map never keeps a session alive; the coroutine spawned in acceptLoop() owns it.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  void buildChains();
  // Runs `f(session)` on each live session's own thread.
  void eachSession(std::function<void(Session&)> f);
  void fail(std::string why);
  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor);
};

void Server::Impl::fail(std::string why) {
  {
    std::lock_guard lock(mu);
    // The first reason is kept when several accept loops fail.
    if (failure.empty()) failure = std::move(why);
    stopping = true;
  }
  stopped.notify_all();
}

// With two middleware, a method's chain is tracing, both middleware, then the handler: four steps
// with the handler at index 3. Session::chainFor() relies on the handler being last.
void Server::Impl::buildChains() {
  std::vector<Step>& bareChain = serving.bareChain;
  bareChain.clear();
  bareChain.push_back(detail::TracingStep);
  bareChain.insert(bareChain.end(), middleware.begin(), middleware.end());
  serving.methodChains.clear();
  for (const auto& [method, handler] : handlers) {
    auto chain = bareChain;
    chain.push_back(handler);
    serving.methodChains.emplace(method, std::move(chain));
  }
}

// ------------------------------------------------------------------ Server

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
  if (impl_->serving.settings.Threads == 0) impl_->serving.settings.Threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < impl_->serving.settings.Threads; ++i) {
    impl_->contexts.push_back(std::make_unique<Context>(1));
    impl_->keepRunning.push_back(asio::make_work_guard(*impl_->contexts.back()));
    // A timer makes the context open its reactor's descriptors now, not when
    // its first connection arrives, at a time descriptors may have run out.
    asio::steady_timer opensReactor(*impl_->contexts.back());
  }
}

// The threads must be joined before impl_ goes: destroying a joinable std::thread ends the
// process.
Server::~Server() { Stop(); }

void Server::Use(Step middleware) { impl_->middleware.push_back(std::move(middleware)); }

// A second handler for the same method replaces the first.
void Server::Handle(std::string method, Step handler) { impl_->handlers[std::move(method)] = std::move(handler); }

void Server::OnComplete(CompletionHook hook) { impl_->serving.onComplete = std::move(hook); }

void Server::OnRefused(RefusalHook hook) { impl_->serving.onRefused = std::move(hook); }

const ServerSettings& Server::Settings() const { return impl_->serving.settings; }

std::vector<Bound> Server::Listen() {
  impl_->buildChains();
  std::vector<Bound> bound;
  for (const std::string& address : impl_->serving.settings.Address) {
    std::string host;
    std::string port;
    if (!splitAddress(address, host, port)) throw ListenError("listen tcp " + address + ": missing port in address");
    boost::system::error_code ec;
    asio::io_context& ioc = *impl_->contexts.front();
    tcp::acceptor acceptor(ioc);
    auto fail = [&](std::string_view what) {
      throw ListenError("listen tcp " + address + ": " + std::string(what) + ": " + ec.message());
    };
    tcp::endpoint endpoint;
    // No host means every interface: one IPv6 socket that also takes IPv4, or plain IPv4 if that
    // cannot be set up.
    if (host.empty()) {
      endpoint = tcp::endpoint(tcp::v6(), 0);
      acceptor.open(tcp::v6(), ec);
      if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) {  // no IPv6 on this machine
        ec.clear();
        // A fresh acceptor is needed because the IPv6 one may have opened and then refused the
        // option, and an open acceptor cannot be opened again.
        acceptor = tcp::acceptor(ioc);
        endpoint = tcp::endpoint(tcp::v4(), 0);
        acceptor.open(tcp::v4(), ec);
      }
      if (ec) fail("open");
      unsigned long p = 0;
      try {
        p = std::stoul(port);
      } catch (const std::exception&) {
        // Out of range on purpose, so that unreadable text fails the same check as a port that is
        // too large.
        p = 65536;
      }
      // stoul accepts leading spaces, signs and trailing text: "80x" reads as 80, and only the
      // digit check refuses it.
      if (p > 65535 || port.find_first_not_of("0123456789") != std::string::npos) {
        throw ListenError("listen tcp " + address + ": invalid port");
      }
      endpoint.port(static_cast<std::uint16_t>(p));
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) fail("resolve");
      endpoint = results.begin()->endpoint();
      acceptor.open(endpoint.protocol(), ec);
      if (ec) fail("open");
    }
    // Must come before bind to have effect there. A failure is not fatal, as bind overwrites ec.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) fail("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail("listen");
    // Asks the socket, because port 0 lets the system choose the real one.
    tcp::endpoint local = acceptor.local_endpoint(ec);
    bound.push_back({EndpointText(local), local.port()});
    // Start() passes references to these elements into coroutines, so the vector must not grow
    // after that.
    impl_->acceptors.push_back(std::move(acceptor));
  }

  std::uint64_t limit = RaiseOpenFilesLimit();
  // Descriptors already open are taken off the limit: 1024 with 24 open prints 1000. The count
  // includes the one used to read the directory, and stays 0 where /proc cannot be read.
  std::size_t open = 0;
  std::error_code fsErr;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", fsErr);
       !fsErr && it != std::filesystem::directory_iterator(); it.increment(fsErr)) {
    ++open;
  }
  for (const Bound& b : bound) WriteStdout("http server started listening on " + b.address);
  WriteStdout("open files limit " + std::to_string(limit) + ": up to " +
              std::to_string(limit > open ? limit - open : 0) + " connections at once");
  WriteStdout("  ALL  /*  " + std::to_string(impl_->middleware.size()) + " middleware");
  for (const auto& [method, handler] : impl_->handlers) WriteStdout("  " + method + "  /*  handler");
  return bound;
}

asio::awaitable<void> Server::Impl::acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    if (acceptingStopped) {
      // Cut by StopAccepting; no accept is under way any more.
      boost::system::error_code ignored;
      acceptor.close(ignored);
      co_return;
    }
    // The socket is created on the target context although the accept runs on the first. With
    // three contexts, successive accepts go to 0, 1, 2, 0; a failed accept uses up a turn too.
    asio::io_context& target = *contexts[nextContext++ % contexts.size()];
    auto [ec, sock] = co_await acceptor.async_accept(target, kTuple);
    // Back to the top, where the acceptor is closed. A connection that was accepted just before
    // the cut has no error and is still served.
    if (acceptingStopped && ec) continue;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        // Out of descriptors: wait a little for connections to end, keep serving.
        if (!acceptBackoffLogged.exchange(true)) WriteStdout("http server: accept: " + ec.message() + "; retrying");
        // An asynchronous wait, so sessions on this thread go on and can free descriptors
        // meanwhile.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
          ec.value() == EPROTO || ec.value() == EPERM) {
        continue;  // that one caller's trouble
      }
      boost::system::error_code ignored;
      // Any other error is taken as lasting: it ends serving as a whole by waking Wait() with the
      // reason.
      fail("accept on " + EndpointText(acceptor.local_endpoint(ignored)) + ": " + ec.message());
      co_return;
    }
    // One message per spell of shortage: the next successful accept allows it to be logged again.
    acceptBackoffLogged = false;
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(serving, std::move(sock));
    {
      // Registered before its coroutine starts, so eachSession() can reach it from its first step.
      std::lock_guard lock(sessionsMu);
      sessions.emplace(session.get(), session);
    }
    // The captured pointer keeps the session alive until Run() has ended and the map entry is
    // erased.
    asio::co_spawn(
        session->Executor(),
        [this, session]() -> asio::awaitable<void> {
          co_await session->Run();
          std::lock_guard lock(sessionsMu);
          sessions.erase(session.get());
        },
        asio::detached);
  }
}

// Only posts under the lock and returns without waiting for `f`. Each posted task holds its
// session, so the object outlives the task even if Run() ends first.
void Server::Impl::eachSession(std::function<void(Session&)> f) {
  std::lock_guard lock(sessionsMu);
  for (const auto& [raw, weak] : sessions) {
    if (auto session = weak.lock()) asio::post(session->Executor(), [session, f] { f(*session); });
  }
}

namespace {

// Marks `beat` with the time whenever its context gets to run it, every 250 ms.
asio::awaitable<void> heartbeat(std::atomic<Clock::rep>& beat) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Relaxed is enough, since the time stamp publishes no other data.
    beat.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    timer.expires_after(std::chrono::milliseconds(250));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
  }
}

}  // namespace

void Server::Start() {
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(acceptor.get_executor(), impl_->acceptLoop(acceptor), asio::detached);
  }
  for (auto& ioc : impl_->contexts) {
    // Starts at the present time, so Answering() does not report a stall before the first beat.
    // Each atomic has its own allocation because the coroutine keeps a reference while the vector
    // grows.
    impl_->heartbeats.push_back(std::make_unique<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count()));
    asio::co_spawn(*ioc, heartbeat(*impl_->heartbeats.back()), asio::detached);
  }
  for (auto& ioc : impl_->contexts) {
    impl_->threads.emplace_back([&ioc] { ioc->run(); });
  }
}

std::string Server::Wait() {
  std::unique_lock lock(impl_->mu);
  // The predicate makes a stop that came before this call return at once.
  impl_->stopped.wait(lock, [&] { return impl_->stopping; });
  return impl_->failure;
}

// Handlers already running finish; queued ones stay until the contexts are shut down. A thread
// cannot join itself, so this must not run on an I/O thread. Calling it again, as the destructor
// does, finds no threads left.
void Server::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  for (auto& ioc : impl_->contexts) ioc->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

// The slowest thread decides. Beats are 250 ms apart, so a shorter `within` can fail on a healthy
// server; with 1000 ms, a thread stuck for longer gives false.
bool Server::Answering(std::chrono::milliseconds within) const {
  const Clock::rep oldest = (Clock::now() - within).time_since_epoch().count();
  return std::all_of(impl_->heartbeats.begin(), impl_->heartbeats.end(),
                     [oldest](const auto& beat) { return beat->load(std::memory_order_relaxed) >= oldest; });
}

void Server::StopAccepting() {
  asio::io_context& first = *impl_->contexts.front();
  // The posted task refers to this local, so the wait below is what keeps it valid. It returns
  // only if the first context is running.
  std::promise<void> done;
  asio::post(first, [this, &done] {
    // The listening sockets refuse connections from now on; each accept loop
    // closes its own once its accept has returned.
    impl_->acceptingStopped = true;
    for (auto& acceptor : impl_->acceptors) platform::Cut(acceptor);
    done.set_value();
  });
  done.get_future().wait();
}

void Server::Drain() {
  // The flag goes first: a session accepted after the sweep misses CloseIfIdle() but sees the flag
  // when Run() begins.
  impl_->serving.draining = true;
  impl_->eachSession([](Session& s) { s.CloseIfIdle(); });
}

std::size_t Server::InProgress() const { return impl_->serving.inProgress.load(); }

std::uint64_t Server::Completed() const { return impl_->serving.completed.load(); }

void Server::CancelAll() {
  impl_->eachSession([](Session& s) { s.CancelRequest(); });
}

}  // namespace platform::http
