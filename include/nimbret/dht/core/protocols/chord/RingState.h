// One node's ring pointers: its predecessor, successor, successor list and
// nine fingers, the peers that did not answer lately (passed over for
// kSuspectFor), the node whose notification cast doubt on the predecessor,
// and the node that held this node's identifier when it tried to join.
//
// One lock guards all of it. Each member holds it for its own span only and
// none talks to a peer: callers copy what they need (shared_ptr copies keep
// descriptors alive), let go, and only then send. The lock is never held
// across a request: a node asks itself, and its own server threads need it.
// It is taken before the locks of the table of known peers and of the ring
// search, never after.
//
// Thread safety: every member may be called from any thread, once
// initialize() has run (before the node is shared).
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGSTATE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGSTATE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/dht/utils/thread/Mutex.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class RingState {
 public:
  using NodePtr = std::shared_ptr<NODE::Node>;
  using Nodes = std::vector<NodePtr>;
  using Clock = std::chrono::steady_clock;
  // How long a peer that did not answer is passed over (unless it notifies
  // us): long enough for its other neighbours to notice too, short enough
  // that a peer that was only stalled is taken back soon after it resumes.
  static constexpr std::chrono::seconds kSuspectFor{4};

  // A lone node: successor, predecessor and every finger are `self`, of a
  // ring of 2^spacesize + 1 identifiers.
  void initialize(const NodePtr& self, int spacesize);

  NodePtr predecessor() const;
  NodePtr successor() const;
  // The next successors known, nearest first; never this node.
  Nodes successorList() const;
  Nodes fingers() const;
  NodePtr colliding() const;
  void setPredecessor(NodePtr n);
  void setSuccessor(NodePtr n);
  void setFinger(std::size_t index, NodePtr n);
  void setColliding(NodePtr n);
  void setSuccessorListSize(std::size_t size);

  // The identifier finger `index` (from 0) aims at.
  uint32_t fingerTarget(int index) const;
  // The finger the next call of fixFingersTable refreshes, in turn.
  int nextFingerIndex();
  // Whether every finger but the last, the predecessor and the successor
  // carry this node's identifier.
  bool alone() const;
  // The identifiers of the predecessor, successor, successor list and
  // fingers, in that order: equal before and after a round that changed
  // nothing.
  std::vector<uint32_t> pointerIds() const;

  // Whether this node is responsible for identifier `h`, as far as it
  // knows: unsure while it knows no predecessor but is not alone.
  enum class Ownership { kMine, kUnsure, kNotMine };
  Ownership ownership(uint32_t h) const;
  // Whether `id` did not answer lately.
  bool suspect(uint32_t id) const;
  // The finger closest before `nid`, passing over fingers that carry an
  // identifier of `skip` or of a suspect; the successor when none is.
  NodePtr closestPreceding(int nid, const std::vector<uint32_t>& skip) const;

  // Pointer repair after `id` did not answer: it is a suspect until the
  // time given back; every finger but the last, the predecessor and the
  // successor that carry it become fresh descriptors of this node, and a
  // replaced successor is then the next live entry of the successor list,
  // else the first live finger past it.
  struct GivenUp {
    NodePtr lost;            // the pointer that carried it, if any did
    bool neighbour = false;  // it was the successor or the predecessor
    Clock::time_point until;
    std::string successor, predecessor;  // as they are now
  };
  GivenUp giveUp(uint32_t id);
  // `id` left the ring: a suspect until `until`, out of the successor list.
  void forget(uint32_t id, Clock::time_point until);

  // Takes `n` as successor when this node has none; true when it did.
  bool takeSuccessorWhileAlone(const NodePtr& n);
  // Takes `n` as successor when it lies between this node and its
  // successor and is no suspect; `orNone`: also when no successor is known.
  // `aimFingers`: the fingers whose target lies before `n` point at it.
  bool takeSuccessorBetween(const NodePtr& n, bool orNone, bool aimFingers);
  // What the successor's predecessor `p` (which answered) was taken as.
  enum class Named { kNothing, kCloserSuccessor, kPredecessor };
  Named successorNamed(const NodePtr& p);
  // Keeps `list` as the successor list when the successor is still `succ`.
  // `extend`: a list of `succ` alone keeps the nodes known after it.
  void keepSuccessorList(const NodePtr& succ, Nodes list, bool extend);
  // A notification from `n`: taken as predecessor when none is known or it
  // is closer; else, when it is not the predecessor, it casts doubt on it.
  struct Notified {
    bool accepted = false;
    bool changed = false;  // the predecessor is another node now
    bool doubt = false;
    NodePtr replaced;  // the predecessor before, when accepted
  };
  Notified notified(NodePtr n);
  // The last node whose notification cast doubt, and forgets it.
  NodePtr takeDoubter();
  // Whether the predecessor has not notified this node within `quiet`, or
  // a notification from another node made it doubt it; clears the doubt.
  bool predecessorNeedsCheck(Clock::duration quiet);
  // Points finger `index` at `best` (the nearest known node at or after its
  // target) unless `best` is a suspect.
  void offerFinger(std::size_t index, const NodePtr& best);
  // The successor answered a stabilisation request; when it last did
  // (steady-clock ticks, 0: never).
  void successorAnswered() { successorHeardAt_ = Clock::now().time_since_epoch().count(); }
  Clock::rep successorAnsweredAt() const { return successorHeardAt_.load(); }

 private:
  bool suspectLocked(uint32_t id) const REQUIRES(mu_);
  void aimFingersLocked(const NodePtr& succ) REQUIRES(mu_);
  NodePtr freshSelf() const { return std::make_shared<NODE::Node>(self_->toString()); }

  // Set once by initialize, before the node is shared; then read-only.
  NodePtr self_;
  int spacesize_ = 9;

  mutable UTILS::THREAD::Mutex mu_;
  NodePtr predecessor_ GUARDED_BY(mu_);
  NodePtr successor_ GUARDED_BY(mu_);
  Nodes fingers_ GUARDED_BY(mu_);
  Nodes successorList_ GUARDED_BY(mu_);  // nearest first
  std::size_t successorListSize_ GUARDED_BY(mu_) = 3;
  int next_ GUARDED_BY(mu_) = 0;
  NodePtr colliding_ GUARDED_BY(mu_);
  // Peers that did not answer lately, by identifier: until when they are passed over.
  std::map<uint32_t, Clock::time_point> suspects_ GUARDED_BY(mu_);
  NodePtr doubter_ GUARDED_BY(mu_);
  // When the predecessor last notified this node, and whether a
  // notification from another node cast doubt on it.
  std::atomic<Clock::rep> predecessorHeardAt_{0};
  std::atomic<bool> predecessorDoubted_{false};
  std::atomic<Clock::rep> successorHeardAt_{0};
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGSTATE_H
