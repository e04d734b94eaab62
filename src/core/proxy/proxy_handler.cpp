#include "core/proxy/proxy_handler.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "common/db/db.h"
#include "core/router/router.h"
#include "core/util/reqlimit.h"
#include "platform/metrics/metrics.h"
#include "zxlog/zxlog.h"

namespace proxy {
namespace {

namespace asio = boost::asio;
using platform::http::Request;

constexpr int kAttempts = 10;
constexpr std::string_view kReplyErrorPrefix = "RespError_";

std::atomic<bool> cutting{false};
std::atomic<std::uint64_t> slotsReturned{0};
std::atomic<std::int64_t> slotsHeld{0};

asio::awaitable<void> giveBack(std::shared_ptr<const util::ReqLimit> limit, std::string route) {
  co_await limit->UnLimit();
  platform::metrics::AddSlotsHeld(route, -1);
  --slotsHeld;
  ++slotsReturned;
}

// Holds a route slot. Return() gives it back; a guard destroyed without that
// (its coroutine torn down) gives it back in the background.
class SlotGuard {
 public:
  SlotGuard(std::shared_ptr<const util::ReqLimit> limit, std::string route, asio::any_io_executor ex)
      : limit_(std::move(limit)), route_(std::move(route)), ex_(std::move(ex)) {
    platform::metrics::AddSlotsHeld(route_, 1);
    ++slotsHeld;
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (limit_) asio::co_spawn(ex_, giveBack(std::move(limit_), std::move(route_)), asio::detached);
  }
  asio::awaitable<void> Return() {
    if (auto limit = std::exchange(limit_, nullptr)) co_await giveBack(std::move(limit), std::move(route_));
  }

 private:
  std::shared_ptr<const util::ReqLimit> limit_;
  std::string route_;
  asio::any_io_executor ex_;
};

// The error hook of one request: a reply refused with "RespError_<code>"
// stores that code; anything else marks the attempt failed and is logged.
proxyClient::ErrorHook errorHook(Request& r, bool& failed) {
  return [&r, &failed](const gatecode::ErrorPtr& err) {
    const std::string text = err ? err->Text() : std::string();
    if (text.starts_with(kReplyErrorPrefix)) {
      const std::string_view digits = std::string_view(text).substr(kReplyErrorPrefix.size());
      gatecode::ErrCode code = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
      if (ec != std::errc() || end != digits.data() + digits.size()) code = 0;
      r.SetError(gatecode::NewErrorWithCode(code));
      return;
    }
    failed = true;
    if (text != platform::http::kContextCanceled) zxlog::Ctx(r.TraceId()).Error("ErrorHandler " + text);
  };
}

// Everything after the slot was taken: the wait, the kept body, the attempts.
asio::awaitable<void> forward(Request& r, const router::GContext& ctx, std::chrono::milliseconds delay,
                              const ModifyResponseFactory& makeModify) {
  // The wait is not cut short when the caller leaves, only by the end of a drain.
  if (delay > std::chrono::milliseconds::zero()) {
    asio::steady_timer timer(r.Executor(), delay);
    const auto registration = r.OnCancel([&timer] {
      if (cutting) timer.cancel();
    });
    if (!(cutting && r.Cancelled())) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cutting && r.Cancelled()) {
      r.SetError(gatecode::NewErrorWithCode(1003));
      co_return;
    }
  }

  platform::http::Body read = co_await r.ReadBody();
  r.ReplaceBody(read.bytes);
  proxyClient::KeptBody body{std::move(read.bytes), read.whole};

  bool failed = false;
  const proxyClient::ErrorHook onError = errorHook(r, failed);
  const proxyClient::ModifyResponse modify = makeModify ? makeModify(r, ctx, body.bytes) : nullptr;

  const std::string& server = ctx.RouterRule->Server;
  const std::string route = router::RouteLabel(*ctx.RouterRule);
  auto parsed = boost::urls::parse_uri_reference(server);
  if (!parsed) throw std::runtime_error("parse \"" + server + "\": " + parsed.error().message());
  const boost::urls::url target(*parsed);

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    failed = false;
    const auto proxy = proxyClient::CreateCustomProxyClient(target, onError, modify, db::AddressMap());
    co_await proxy.Serve(r, body);
    ++TallyOf(r)->attempts;
    platform::metrics::CountUpstreamAttempt(route, !failed ? "ok" : r.Cancelled() ? "cancelled" : "failed");
    if (!failed) break;
    if (attempt == kAttempts) {
      r.SetError(gatecode::NewErrorWithCode(1007, {"代理异常:" + std::string(target.buffer())}));
    }
  }
}

asio::awaitable<void> proxyHandler(Request& r, std::chrono::milliseconds delay, const ModifyResponseFactory& makeModify) {
  platform::trace::Span span = r.StartSpan("proxyHandler");
  if (r.Error()) co_return;
  const std::shared_ptr<router::GContext> ctx = router::GetGContext(r);
  const std::shared_ptr<const util::ReqLimit> limit = ctx->RouterRule->ReqLimit;
  const std::string route = router::RouteLabel(*ctx->RouterRule);
  if (!limit || co_await limit->Limit()) {
    platform::metrics::CountSlotRefusal(route);
    r.SetError(gatecode::NewErrorWithCode(1003));
    co_return;
  }
  SlotGuard slot(limit, route, r.Executor());
  std::exception_ptr failure;
  try {
    co_await forward(r, *ctx, delay, makeModify);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await slot.Return();
  span.End();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

platform::http::Step ProxyHandler(std::chrono::milliseconds forwardDelay, ModifyResponseFactory modify) {
  return [forwardDelay, modify = std::move(modify)](Request& r) { return proxyHandler(r, forwardDelay, modify); };
}

std::shared_ptr<Tally> TallyOf(Request& r) {
  static const std::string kKey = "gatewayTally";
  if (std::shared_ptr<Tally> tally = r.Value<Tally>(kKey)) return tally;
  auto tally = std::make_shared<Tally>();
  r.SetValue(kKey, tally);
  return tally;
}

void CutWaits() { cutting = true; }

std::uint64_t SlotsReturned() { return slotsReturned.load(); }

std::int64_t SlotsHeld() { return slotsHeld.load(); }

}  // namespace proxy
