#include "core/proxy/proxy_handler.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "common/db/db.h"
#include "common/gatecode/gatecode.h"
#include "core/router/router.h"
#include "core/util/reqlimit.h"
#include "platform/metrics/metrics.h"
#include "zxlog/zxlog.h"

namespace proxy {
namespace {

namespace asio = boost::asio;
using platform::http::Request;
using proxyClient::AttemptOutcome;
using End = AttemptOutcome::End;

std::atomic<std::uint64_t> slotsReturned{0};
std::atomic<std::int64_t> slotsHeld{0};

// Holds a route slot (util::HeldSlot: under a lease this process renews) in
// the counts of held slots. Return() gives it back; a guard destroyed
// without that (its coroutine torn down) gives it back in the background.
class SlotGuard {
 public:
  SlotGuard(util::HeldSlot slot, std::string route) : slot_(std::move(slot)), route_(std::move(route)) {
    platform::metrics::AddSlotsHeld(route_, 1);
    ++slotsHeld;
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (held_) released();
  }
  // Completes once the return was tried; a failed one goes on in the background.
  asio::awaitable<void> Return() {
    if (!std::exchange(held_, false)) co_return;
    co_await slot_.Return();
    released();
    ++slotsReturned;
  }

 private:
  void released() {
    platform::metrics::AddSlotsHeld(route_, -1);
    --slotsHeld;
  }

  util::HeldSlot slot_;
  std::string route_;
  bool held_ = true;
};

// One attempt in the request's tally, the metrics and, unless the caller
// left, the error log.
void recordAttempt(Request& r, const std::string& route, const AttemptOutcome& out) {
  ++TallyOf(r)->attempts;
  const bool through = out.end == End::kAnswered || out.end == End::kRefused;
  platform::metrics::CountUpstreamAttempt(route, through ? "ok" : r.Cancelled() ? "cancelled" : "failed");
  if (!through && out.end != End::kCancelled) zxlog::Ctx(r.TraceId()).Error("ErrorHandler " + out.detail);
}

// One request's wait before forwarding, which a drain may cut.
struct Wait {
  explicit Wait(const asio::any_io_executor& ex, std::chrono::milliseconds delay) : timer(ex, delay) {}
  // Ends the wait now, or at once when it has not begun. On its thread only.
  void Cut() {
    cut = true;
    timer.expires_at(asio::steady_timer::time_point::min());
  }
  asio::steady_timer timer;
  bool cut = false;
};

struct Cutting {
  std::mutex mu;
  bool on = false;  // a drain is cutting waits
  // The waits whose caller left before that, with their threads' executors:
  // they go on until a drain cuts them.
  std::unordered_map<Wait*, asio::any_io_executor> abandoned;
};

Cutting& cutting() {
  static Cutting c;
  return c;
}

// The wait before forwarding. It is not cut short when the caller leaves,
// only by a drain (see CutWaits); false when a drain cut it.
asio::awaitable<bool> waitToForward(Request& r, std::chrono::milliseconds delay) {
  if (delay <= std::chrono::milliseconds::zero()) co_return true;
  Wait wait(r.Executor(), delay);
  bool listed = false;
  const auto registration = r.OnCancel([&wait, &listed] {
    Cutting& c = cutting();
    std::lock_guard lock(c.mu);
    if (c.on) {
      wait.Cut();
    } else {
      c.abandoned.emplace(&wait, wait.timer.get_executor());
      listed = true;
    }
  });
  co_await wait.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (listed) {
    Cutting& c = cutting();
    std::lock_guard lock(c.mu);
    c.abandoned.erase(&wait);
  }
  co_return !wait.cut;
}

// True when `stored` has the code `code` with a message of its own, not the
// code table's: a hook that refused a reply says more than the code.
bool ownMessage(const platform::errors::ErrorPtr& stored, gatecode::ErrCode code) {
  const platform::errors::CodeRecord record = platform::errors::CodeOf(stored);
  return record.code == code && record.message != gatecode::String(code);
}

// Everything after the slot was taken: the wait, the kept body, the attempts.
asio::awaitable<void> forward(Request& r, const router::GContext& ctx, std::chrono::milliseconds delay,
                              const ResponseHook& hook) {
  if (!co_await waitToForward(r, delay)) {
    r.SetError(gatecode::NewErrorWithCode(1003));
    co_return;
  }

  // Read once for every attempt; later readers of the request (the error
  // responder) find the same bytes until an attempt has sent them.
  platform::http::Body read = co_await r.ReadBody();
  r.ReplaceBody(read.bytes);
  const proxyClient::KeptBody body{std::move(read.bytes), read.whole};

  const std::string& server = ctx.RouterRule->Server;
  const std::string route = router::RouteLabel(*ctx.RouterRule);
  auto parsed = boost::urls::parse_uri_reference(server);
  if (!parsed) throw std::runtime_error("parse \"" + server + "\": " + parsed.error().message());
  const boost::urls::url target(*parsed);
  proxyClient::ModifyResponse modify;
  if (hook) modify = [&](proxyClient::BackendReply& reply) { return hook(r, ctx, body.bytes, reply); };
  const auto proxy = proxyClient::CreateCustomProxyClient(target, std::move(modify), db::AddressMap());

  bool bodyWritten = false;  // by some attempt so far: no later attempt sends it again
  for (int attempt = 1;; ++attempt) {
    const AttemptOutcome out = co_await proxy.Attempt(r, body, bodyWritten);
    if (out.bodyWritten) r.ReplaceBody(std::string());  // sent bytes are gone for later readers
    bodyWritten = bodyWritten || out.bodyWritten;
    const Next next = NextStep(out, attempt);
    // A reply that broke off leaves as the internal failure, outside the attempt counts.
    if (next != Next::kBrokeOff) recordAttempt(r, route, out);
    switch (next) {
      case Next::kDone:
        co_return;
      case Next::kRefused:
        if (!ownMessage(r.Error(), out.code)) r.SetError(gatecode::NewErrorWithCode(out.code));
        co_return;
      case Next::kAgain:
        continue;
      case Next::kGiveUp:
        r.SetError(gatecode::NewErrorWithCode(1007, {"代理异常:" + std::string(target.buffer())}));
        co_return;
      case Next::kBrokeOff:
        throw std::runtime_error("backend reply broke off: " + out.detail);
    }
  }
}

asio::awaitable<void> proxyHandler(Request& r, std::chrono::milliseconds delay, const ResponseHook& hook) {
  platform::trace::Span span = r.StartSpan("proxyHandler");
  if (r.Error()) co_return;
  const std::shared_ptr<router::GContext> ctx = router::GetGContext(r);
  const std::shared_ptr<const util::ReqLimit> limit = ctx->RouterRule->ReqLimit;
  const std::string route = router::RouteLabel(*ctx->RouterRule);
  std::optional<util::HeldSlot> taken = co_await util::HeldSlot::Take(limit);
  if (!taken) {
    platform::metrics::CountSlotRefusal(route);
    r.SetError(gatecode::NewErrorWithCode(1003));
    co_return;
  }
  SlotGuard slot(std::move(*taken), route);
  std::exception_ptr failure;
  try {
    co_await forward(r, *ctx, delay, hook);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await slot.Return();
  span.End();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Next NextStep(const AttemptOutcome& out, int attempt) {
  switch (out.end) {
    case End::kAnswered:
      return Next::kDone;
    case End::kRefused:
      return Next::kRefused;
    case End::kBrokeOff:
      return Next::kBrokeOff;
    case End::kNotSent:
    case End::kCancelled:
    case End::kFailed:
      break;
  }
  return attempt < kAttempts ? Next::kAgain : Next::kGiveUp;
}

platform::http::Step ProxyHandler(std::chrono::milliseconds forwardDelay, ResponseHook hook) {
  return [forwardDelay, hook = std::move(hook)](Request& r) { return proxyHandler(r, forwardDelay, hook); };
}

std::shared_ptr<Tally> TallyOf(Request& r) {
  static const std::string kKey = "gatewayTally";
  if (std::shared_ptr<Tally> tally = r.Value<Tally>(kKey)) return tally;
  auto tally = std::make_shared<Tally>();
  r.SetValue(kKey, tally);
  return tally;
}

void CutWaits() {
  Cutting& c = cutting();
  std::lock_guard lock(c.mu);
  c.on = true;
  // Each is cut on its own thread, if it still waits by then: a wait leaves
  // the list there before it ends, and none joins it from now on.
  for (const auto& [wait, ex] : c.abandoned) {
    asio::post(ex, [wait] {
      Cutting& c = cutting();
      std::lock_guard lock(c.mu);
      if (c.abandoned.contains(wait)) wait->Cut();
    });
  }
}

std::uint64_t SlotsReturned() { return slotsReturned.load(); }

std::int64_t SlotsHeld() { return slotsHeld.load(); }

}  // namespace proxy
