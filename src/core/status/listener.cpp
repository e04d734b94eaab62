/*
 * Answers health, readiness and metrics requests on a small HTTP server separate from the
 * gateway's. A request first passes a step that turns away wrong methods on the known paths, then
 * reaches a single GET handler that branches on the path. The handler keeps no state: it asks the
 * gateway server and the readiness probes afresh for each request.
 */
#include <boost/json/object.hpp>

#include "core/status/status.h"
#include "platform/metrics/metrics.h"

namespace status {
namespace {

using platform::http::Request;
namespace json = boost::json;

constexpr auto kAnswerWithin = std::chrono::seconds(2);

// Must list the same paths as the GET handler below; a path added only there would not get the 405
// answer for other methods.
bool known(std::string_view path) { return path == "/healthz" || path == "/readyz" || path == "/metrics"; }

platform::http::ServerSettings settingsFor(std::string address) {
  platform::http::ServerSettings s;
  s.Address = {std::move(address)};
  s.Threads = 1;
  s.ReadTimeout = std::chrono::seconds(10);
  s.IdleTimeout = std::chrono::seconds(60);
  s.ClientMaxBodySize = 0;
  return s;
}

void answer(Request& r, int status, const json::object& body) {
  r.SetStatus(status);
  r.WriteJson(body);
}

}  // namespace

Listener::Listener(std::string address, const platform::http::Server& gateway, const Readiness& ready)
    : server_(settingsFor(std::move(address))) {
  // Known paths with another method: 405.
  server_.Use([](Request& r) -> boost::asio::awaitable<void> {
    if (r.Method() != "GET" && known(r.Path())) {
      r.ReplyHeader().Set("Allow", "GET");
      r.SetStatus(405);
      co_return;
    }
    co_await r.Next();
  });
  server_.Handle("GET", [&gateway, &ready](Request& r) -> boost::asio::awaitable<void> {
    const std::string& path = r.Path();
    if (path == "/healthz") {
      const bool ok = gateway.Answering(kAnswerWithin);
      answer(r, ok ? 200 : 503, {{"status", ok ? "ok" : "not answering"}});
    } else if (path == "/readyz") {
      const auto failed = ready.Failed();
      if (failed.empty()) {
        answer(r, 200, {{"status", "ready"}});
      } else {
        json::object checks;
        // Failed gives each check a distinct name, so no entry overwrites another: a MySQL outage
        // during shutdown yields both "mysql" and "draining".
        for (const auto& [name, why] : failed) checks[name] = why;
        answer(r, 503, {{"status", "not ready"}, {"checks", std::move(checks)}});
      }
    } else if (path == "/metrics") {
      r.ReplyHeader().Set("Content-Type", std::string(platform::metrics::kContentType));
      r.Write(platform::metrics::Text());
    } else {
      r.SetStatus(404);
    }
    co_return;
  });
}

Listener::~Listener() = default;

// The settings hold exactly one address, so the first bound entry is the listener's.
platform::http::Bound Listener::Listen() { return server_.Listen().front(); }

void Listener::Start() { server_.Start(); }

void Listener::Stop() { server_.Stop(); }

}  // namespace status
