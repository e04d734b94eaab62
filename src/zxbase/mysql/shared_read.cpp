// Mysql::SelectShared: one execution for the callers of one I/O context that
// ask the same read at the same time.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/metrics/metrics.h"
#include "zxbase/mysql/mysql.h"
#include "zxbase/mysql/pool.h"
#include "zxlog/plainlog.h"

namespace zxbase::mysql {

namespace asio = boost::asio;

namespace {

// A caller waiting for an execution it did not send; lives in its coroutine.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;  // expires at the caller's deadline; cancelled when answered
  RowList rows;
  bool answered = false;
};

// The callers of one execution.
struct Group {
  std::vector<Waiter*> waiters;
};

// The executions of one query and its arguments on one context: the one in
// flight, and the one that those asking meanwhile wait for.
struct Reads {
  std::shared_ptr<Group> current;
  std::shared_ptr<Group> next;
};

// The reads in flight on one I/O context, by handle and key. Used by that
// context's thread only.
class SharedReads final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit SharedReads(asio::execution_context& ctx) : service(ctx) {}

  std::map<std::pair<const Mysql*, std::string>, Reads> reads;

 private:
  void shutdown() override { reads.clear(); }
};

// The query and its arguments as one key; texts carry their lengths, so no
// two different argument lists make the same key.
std::string keyOf(const std::string& q, const Args& args) {
  std::string key = q;
  for (const Arg& a : args) {
    if (const auto* i = std::get_if<std::int64_t>(&a)) {
      key += "\x01" + std::to_string(*i);
      continue;
    }
    const std::string& text = std::holds_alternative<Cuttable>(a) ? std::get<Cuttable>(a).text : std::get<std::string>(a);
    key += "\x02" + std::to_string(text.size()) + ":" + text;
  }
  return key;
}

}  // namespace

asio::awaitable<RowList> Mysql::SelectShared(std::string q, Args args) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  SharedReads& service = asio::use_service<SharedReads>(asio::query(ex, asio::execution::context));
  const std::pair<const Mysql*, std::string> key{this, keyOf(q, args)};
  Reads& reads = service.reads[key];
  if (!reads.current) {
    // Nothing in flight: this caller sends it now, for itself and whoever asks meanwhile.
    reads.current = std::make_shared<Group>();
    // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
    std::string k = key.second;
    RowList rows = co_await lead(std::move(q), std::move(args), std::move(k));
    co_return rows;
  }
  // One is in flight, sent before this caller asked: it waits for the next.
  if (!reads.next) reads.next = std::make_shared<Group>();
  std::shared_ptr<Group> group = reads.next;
  Waiter me(ex);
  const detail::Deadline deadline{detail::Clock::now() + QueryTimeout, QueryTimeout, "no answer"};
  me.wake.expires_at(deadline.at);
  group->waiters.push_back(&me);
  (void)co_await me.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (me.answered) co_return std::move(me.rows);
  // The deadline came first: this caller goes, the execution goes on for the others.
  std::erase(group->waiters, &me);
  zxlog::PlainLine("mysql " + Address + ": no answer within " + detail::DurationText(QueryTimeout));
  platform::metrics::CountStoreError("mysql");
  co_return std::nullopt;
}

asio::awaitable<RowList> Mysql::lead(std::string q, Args args, std::string key) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  SharedReads& service = asio::use_service<SharedReads>(asio::query(ex, asio::execution::context));
  RowList rows = co_await SelectBySql(q, args);
  auto it = service.reads.find({this, key});
  if (it == service.reads.end()) co_return rows;  // the context is ending
  Reads& reads = it->second;
  for (Waiter* w : reads.current->waiters) {
    w->rows = rows;
    w->answered = true;
    w->wake.cancel();
  }
  reads.current = std::move(reads.next);
  if (!reads.current) {
    service.reads.erase(it);
  } else {
    // Those who asked while this one was in flight get the next, sent now.
    asio::co_spawn(
        ex, [this, q = std::move(q), args = std::move(args), key = std::move(key)]() mutable {
          return lead(std::move(q), std::move(args), std::move(key));
        },
        asio::detached);
  }
  co_return rows;
}

}  // namespace zxbase::mysql
