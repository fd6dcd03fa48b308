// How a node finds its ring and the peers in it:
// - the peers it gave up on, its bootstrap and the peers of an earlier run
//   are kept (newest first, at most kLostPeersKept) and asked for the
//   node's successor while it is alone, with growing pauses (findAgain), so
//   a partition heals and boards that boot in any order find each other;
// - while it is in a ring, one of them is asked now and then (lookBeyond),
//   so rings that formed apart merge;
// - a walk round the ring (explore) asks one known peer a round for its
//   successor list, and a new node downloads its bootstrap's table once
//   (learnPeersOf): the table of known peers comes to hold the whole ring.
//
// Thread safety: every member may be called from any thread. Its lock is
// taken after the node's ring lock, never before, and never held while it
// calls the node.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGSEARCH_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGSEARCH_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/dht/core/protocols/chord/Budget.h"
#include "nimbret/dht/utils/thread/Mutex.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class AbstractChord;

class RingSearch {
 public:
  using NodePtr = std::shared_ptr<NODE::Node>;
  using Clock = std::chrono::steady_clock;
  // Peers kept to look for the ring through.
  static constexpr std::size_t kLostPeersKept = 64;
  // Peers asked at most in one search, and the pauses between searches:
  // from the first up to the longest, doubling, with jitter.
  static constexpr std::size_t kPeersPerSearch = 8;
  static constexpr std::chrono::milliseconds kFirstSearchPause{1000};
  static constexpr std::chrono::milliseconds kLongestSearchPause{30000};
  // How often a node in a ring asks one of the kept peers where its own
  // successor would be in that peer's ring.
  static constexpr std::chrono::seconds kLookBeyondEvery{10};

  explicit RingSearch(AbstractChord& node) : node_(node) {}
  RingSearch(const RingSearch&) = delete;
  RingSearch& operator=(const RingSearch&) = delete;

  // A peer the node gave up on (it did not answer).
  void remember(const NodePtr& lost);
  // Peers to look for the ring through: the bootstrap a join could not
  // reach (`toJoin`: the node wants a ring and is not ready until it has
  // one), the peers of an earlier run.
  void seek(const std::vector<NodePtr>& peers, bool toJoin);
  std::size_t kept() const;
  // Peers given up on within `within` of now, newest first, each with the
  // time it was given up on.
  std::vector<std::pair<NodePtr, Clock::time_point>> droppedWithin(Clock::duration within) const;
  // Whether the node was started to join a ring and has none yet.
  bool waitingToJoin() const;

  // One step of a round: a node alone asks kept peers for its successor
  // when the pause since its last search has passed (true when it took
  // one); a node in a ring now and then asks one whether a node lies
  // between it and its successor (true when it took one).
  bool findAgain(const Budget& budget);
  bool lookBeyond(const Budget& budget);

  // Asks a known peer for its successor list and learns the nodes it
  // names; the last of them is asked next. True when the walk has come
  // round past this node (a walk ends there and the next begins).
  // Maintenance thread only.
  bool explore(const Budget& budget);
  // Learns the peers `peer` knows (its /peers). A node of the original
  // protocol has none.
  void learnPeersOf(const NodePtr& peer, const Budget& budget);

 private:
  AbstractChord& node_;
  mutable UTILS::THREAD::Mutex mu_;
  std::deque<NodePtr> lost_ GUARDED_BY(mu_);  // newest first
  std::map<uint32_t, Clock::time_point> lostAt_ GUARDED_BY(mu_);  // when each of lost_ was given up on, by identifier
  std::size_t cursor_ GUARDED_BY(mu_) = 0;  // which of lost_ is asked next
  uint32_t exploreFrom_ = 0;  // maintenance thread only: where explore asks next
  // When findAgain may search next, the pause after that search, whether
  // the node was alone at its last call, and when lookBeyond may ask next
  // (steady-clock ticks). Atomics: a round runs on the maintenance thread
  // and, during a join, on the joining thread too.
  std::atomic<Clock::rep> nextSearch_{0};
  std::atomic<std::chrono::milliseconds::rep> searchPauseMs_{kFirstSearchPause.count()};
  std::atomic<bool> wasAlone_{false};
  std::atomic<Clock::rep> nextLookBeyond_{0};
  std::atomic<bool> wantsRing_{false};  // the node was started to join a ring (see waitingToJoin)
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGSEARCH_H
