#include "zxbase/mysql/cluster.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zxlog/plainlog.h"

namespace zxbase::mysql::detail {

namespace asio = boost::asio;

namespace {

constexpr const char* kStateQuery =
    "SHOW GLOBAL STATUS WHERE Variable_name IN "
    "('wsrep_local_state','wsrep_ready','wsrep_cluster_status','wsrep_local_index')";

// How often a caller without a writer looks again.
constexpr std::chrono::milliseconds kWriterPoll{10};

// Idle connections of the monitor per node.
constexpr std::int64_t kProbeConnections = 1;

}  // namespace

int ChooseWriter(const std::vector<std::optional<NodeState>>& states) {
  int best = -1;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!states[i] || !states[i]->synced) continue;
    if (best < 0 || states[i]->index < states[static_cast<std::size_t>(best)]->index) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

Cluster::Cluster(std::vector<std::shared_ptr<Pool>> nodes, Settings login)
    : nodes_(std::move(nodes)) {
  login.connectTimeout = kProbeDeadline;
  login.queryTimeout = kProbeDeadline;
  login.syncWait = false;  // a node that is not synced must still tell its state
  for (const auto& node : nodes_) {
    if (!addresses_.empty()) addresses_ += ',';
    addresses_ += node->Address();
    Settings s = login;
    s.host = node->Config().host;
    s.port = node->Config().port;
    probes_.push_back(std::make_shared<Pool>(std::move(s), kProbeConnections, kProbeConnections,
                                             std::chrono::hours(4)));
  }
  asio::co_spawn(ctx_, watch(), [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  });
  thread_ = std::thread([this] { ctx_.run(); });
}

Cluster::~Cluster() {
  stopping_ = true;
  ctx_.stop();
  thread_.join();
}

Pool* Cluster::Writer() const {
  const int w = writer_.load(std::memory_order_acquire);
  return w < 0 ? nullptr : nodes_[static_cast<std::size_t>(w)].get();
}

asio::awaitable<Pool*> Cluster::AwaitWriter(Deadline deadline) {
  if (Pool* w = Writer()) co_return w;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (Pool* w = Writer()) co_return w;
    const Clock::time_point now = Clock::now();
    if (now >= deadline.at) co_return nullptr;
    pause.expires_at(std::min(now + kWriterPoll, deadline.at));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Cluster::Suspect(const Pool* pool) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].get() != pool) continue;
    int current = static_cast<int>(i);
    if (!writer_.compare_exchange_strong(current, -1)) return;  // not the writer (any more)
    suspect_ = static_cast<int>(i);
    suspectAt_ = ++suspicions_;
    asio::post(ctx_, [this] { pause_.cancel(); });
    return;
  }
}

void Cluster::publish(int writer, std::uint64_t roundStart) {
  // A round that began before the writer was suspected may have read it
  // still synced: it does not name it again.
  if (writer >= 0 && writer == suspect_ && roundStart < suspectAt_) writer = -1;
  writer_.store(writer, std::memory_order_release);
  if (writer == named_) return;
  const std::string was = named_ < 0 ? "none" : nodes_[static_cast<std::size_t>(named_)]->Address();
  if (writer >= 0) {
    zxlog::PlainLine("mysql cluster: writing through " +
                     nodes_[static_cast<std::size_t>(writer)]->Address() + " (was " + was + ")");
  } else {
    zxlog::PlainLine("mysql cluster " + addresses_ + ": no synced node (was " + was + ")");
  }
  // Connections kept for the old writer are not reused.
  if (named_ >= 0) nodes_[static_cast<std::size_t>(named_)]->DropIdle();
  named_ = writer;
}

asio::awaitable<void> Cluster::watch() {
  while (!stopping_) {
    const std::uint64_t roundStart = suspicions_;
    // Every node is asked at once; the round ends when all have answered or
    // missed their deadline. A probe holds to its own deadline; the round's
    // is a bound beyond it, so that no probe, whatever befalls it, stops the
    // watching.
    struct Round {
      Round(asio::io_context& ctx, std::size_t nodes) : states(nodes), answered(nodes), done(ctx) {}
      std::vector<std::optional<NodeState>> states;
      std::vector<bool> answered;
      std::size_t pending = 0;
      asio::steady_timer done;
    };
    const auto round = std::make_shared<Round>(ctx_, nodes_.size());
    round->pending = nodes_.size();
    round->done.expires_after(kRoundDeadline);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      asio::co_spawn(
          ctx_,
          [this, i, round]() -> asio::awaitable<void> {
            std::optional<NodeState> state;
            try {
              state = co_await probe(i);
            } catch (const std::exception& e) {
              zxlog::PlainLine("mysql cluster: reading the state of " + nodes_[i]->Address() +
                               " failed: " + e.what());
            }
            round->states[i] = state;
            round->answered[i] = true;
            if (--round->pending == 0) round->done.cancel();
          },
          asio::detached);
    }
    if (round->pending > 0) co_await round->done.async_wait(asio::as_tuple(asio::use_awaitable));
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (round->answered[i]) continue;
      zxlog::PlainLine("mysql cluster: the state of " + nodes_[i]->Address() + " was not read within " +
                       DurationText(kRoundDeadline));
    }
    // Answers that come later are not read: the next round has states of its own.
    publish(ChooseWriter(round->states), roundStart);
    // A suspicion during the round, or a writer it could not name: again at once.
    if (suspicions_ != roundStart && writer_ < 0) continue;
    pause_.expires_after(kProbePeriod);
    co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<std::optional<NodeState>> Cluster::probe(std::size_t node) {
  Pool& pool = *probes_[node];
  const Deadline deadline = pool.QueryDeadline();
  std::string err;
  Lease conn = co_await pool.Acquire(deadline, err);
  if (!conn) co_return std::nullopt;
  conn->Arm(deadline);
  MYSQL_RES* res = nullptr;
  const int rc = co_await conn->RunText(kStateQuery, &res);
  conn->Disarm();
  if (rc != 0) {
    if (res != nullptr) mysql_free_result(res);
    (void)conn->Failure();  // marks a failed link broken
    co_return std::nullopt;
  }
  NodeState state;
  int ok = 0;
  while (MYSQL_ROW row = res != nullptr ? mysql_fetch_row(res) : nullptr) {
    if (row[0] == nullptr || row[1] == nullptr) continue;
    const std::string_view name = row[0];
    const std::string_view value = row[1];
    if (name == "wsrep_local_state") {
      ok += value == "4";
    } else if (name == "wsrep_ready") {
      ok += value == "ON";
    } else if (name == "wsrep_cluster_status") {
      ok += value == "Primary";
    } else if (name == "wsrep_local_index") {
      state.index = std::strtoll(row[1], nullptr, 10);
    }
  }
  if (res != nullptr) mysql_free_result(res);
  state.synced = ok == 3;
  co_return state;
}

}  // namespace zxbase::mysql::detail
