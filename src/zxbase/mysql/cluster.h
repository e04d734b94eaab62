#pragma once
// Internal to zxbase/mysql: the one node of a Galera cluster that statements
// go to. Among the listed nodes that are synced (wsrep_local_state 4,
// wsrep_ready ON, wsrep_cluster_status Primary) the writer is the one with
// the lowest wsrep_local_index: the cluster's own numbering, so every
// process that lists the same nodes, in any order, picks the same one.
//
//   detail::Cluster cluster(pools, settings);   // starts watching
//   detail::Pool* writer = co_await cluster.AwaitWriter(deadline);
//   if (!writer) { /* no synced node before the deadline */ }
//   ...
//   cluster.Suspect(writer);  // it lost a link or answered 1047: look again now
//
// A thread of its own reads every node's state at least once a second, on
// connections of its own (one per node, with a deadline of kProbeDeadline),
// and at once when the writer is suspected. A node that does not answer in
// time counts as not synced for that round. Nothing here blocks the callers'
// threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zxbase/mysql/pool.h"

namespace zxbase::mysql::detail {

// How long one node may take to tell its state.
inline constexpr std::chrono::milliseconds kProbeDeadline{1000};
// How long a round of probes may last, whatever befalls a probe: a node
// not read by then counts as not synced.
inline constexpr std::chrono::milliseconds kRoundDeadline{2 * kProbeDeadline};
// How often the states are read when nothing asks for it sooner.
inline constexpr std::chrono::milliseconds kProbePeriod{1000};

// One node's state as the monitor read it.
struct NodeState {
  bool synced = false;     // state 4, ready, Primary
  std::int64_t index = 0;  // wsrep_local_index
};

// The writer among `states` (one per listed node, nothing for a node that did
// not answer): the synced node with the lowest index; -1 when none is synced.
[[nodiscard]] int ChooseWriter(const std::vector<std::optional<NodeState>>& states);

class Cluster {
 public:
  // `nodes`: the statements' pools, one per listed node in the order listed.
  // `login`: as whom and to which database the monitor connects (host and
  // port are each node's). Reading starts at once.
  Cluster(std::vector<std::shared_ptr<Pool>> nodes, Settings login);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  const std::vector<std::shared_ptr<Pool>>& Nodes() const { return nodes_; }
  // The listed addresses joined by ",", for messages.
  const std::string& Addresses() const { return addresses_; }

  // The writer now; null when no node is synced or the writer is suspected.
  Pool* Writer() const;
  // The writer, waiting on the caller's context for one until `deadline`;
  // null when none was named by then.
  boost::asio::awaitable<Pool*> AwaitWriter(Deadline deadline);
  // `pool` failed in a way that may mean it left the synced state (a lost
  // link, 1047). When it is the writer, statements wait until a round that
  // began after this call names a writer, which starts at once.
  void Suspect(const Pool* pool);

 private:
  boost::asio::awaitable<void> watch();
  boost::asio::awaitable<std::optional<NodeState>> probe(std::size_t node);
  void publish(int writer, std::uint64_t roundStart);

  const std::vector<std::shared_ptr<Pool>> nodes_;
  std::string addresses_;
  // The monitor's own pools, one connection each: a busy writer pool never
  // delays the reading of its state.
  std::vector<std::shared_ptr<Pool>> probes_;

  std::atomic<int> writer_{-1};
  // Suspicions are numbered; a round remembers the number it began at.
  std::atomic<std::uint64_t> suspicions_{0};
  std::atomic<int> suspect_{-1};
  std::atomic<std::uint64_t> suspectAt_{0};
  int named_ = -1;  // the last writer logged (monitor thread only)

  boost::asio::io_context ctx_;
  boost::asio::steady_timer pause_{ctx_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zxbase::mysql::detail
