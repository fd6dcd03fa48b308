#include "nimbret/dht/core/protocols/chord/RingState.h"

#include <algorithm>

#include "nimbret/dht/core/protocols/chord/RingArc.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::THREAD::MutexLock;

namespace {

uint32_t id_of(const RingState::NodePtr& n) { return n->getId(); }

}  // namespace

void RingState::initialize(const NodePtr& self, int spacesize) {
  self_ = self;
  spacesize_ = spacesize;
  MutexLock lock(mu_);
  successor_ = self;
  predecessor_ = self;
  next_ = 0;
  fingers_.assign(static_cast<std::size_t>(spacesize), self);
}

RingState::NodePtr RingState::predecessor() const {
  MutexLock lock(mu_);
  return predecessor_;
}

RingState::NodePtr RingState::successor() const {
  MutexLock lock(mu_);
  return successor_;
}

RingState::Nodes RingState::successorList() const {
  MutexLock lock(mu_);
  return successorList_;
}

RingState::Nodes RingState::fingers() const {
  MutexLock lock(mu_);
  return fingers_;
}

RingState::NodePtr RingState::colliding() const {
  MutexLock lock(mu_);
  return colliding_;
}

void RingState::setPredecessor(NodePtr n) {
  MutexLock lock(mu_);
  predecessor_ = std::move(n);
}

void RingState::setSuccessor(NodePtr n) {
  MutexLock lock(mu_);
  successor_ = std::move(n);
}

void RingState::setFinger(std::size_t index, NodePtr n) {
  MutexLock lock(mu_);
  if (index < fingers_.size()) fingers_[index] = std::move(n);
}

void RingState::setColliding(NodePtr n) {
  MutexLock lock(mu_);
  colliding_ = std::move(n);
}

void RingState::setSuccessorListSize(std::size_t size) {
  MutexLock lock(mu_);
  successorListSize_ = std::max<std::size_t>(size, 1);
}

uint32_t RingState::fingerTarget(int index) const {
  auto step = uint32_t{1} << index;
  auto ring = uint32_t{1} << spacesize_;
  return (self_->getId() + step) % ring;
}

int RingState::nextFingerIndex() {
  MutexLock lock(mu_);
  ++next_;
  if (next_ > spacesize_) next_ = 1;
  return next_ - 1;
}

bool RingState::alone() const {
  const uint32_t self = self_->getId();
  MutexLock lock(mu_);
  for (int i = 0; i < spacesize_ - 1; ++i) {
    if (fingers_[static_cast<std::size_t>(i)]->getId() != self) return false;
  }
  return predecessor_->getId() == self && successor_->getId() == self;
}

std::vector<uint32_t> RingState::pointerIds() const {
  MutexLock lock(mu_);
  std::vector<uint32_t> ids{predecessor_->getId(), successor_->getId()};
  for (const NodePtr& n : successorList_) ids.push_back(n->getId());
  for (const NodePtr& n : fingers_) ids.push_back(n->getId());
  return ids;
}

RingState::Ownership RingState::ownership(uint32_t h) const {
  const uint32_t self = self_->getId();
  MutexLock lock(mu_);
  if (predecessor_->getId() == self) return successor_->getId() == self ? Ownership::kMine : Ownership::kUnsure;
  return in_half_open_arc(h, predecessor_->getId(), self) ? Ownership::kMine : Ownership::kNotMine;
}

bool RingState::suspect(uint32_t id) const {
  MutexLock lock(mu_);
  return suspectLocked(id);
}

bool RingState::suspectLocked(uint32_t id) const {
  auto it = suspects_.find(id);
  return it != suspects_.end() && it->second > Clock::now();
}

RingState::NodePtr RingState::closestPreceding(int nid, const std::vector<uint32_t>& skip) const {
  MutexLock lock(mu_);
  if (successor_ == self_) return self_;
  // Finger 0 is the successor's slot; it is never examined here.
  for (int i = spacesize_ - 1; i >= 1; --i) {
    const NodePtr& finger = fingers_[static_cast<std::size_t>(i)];
    if (std::find(skip.begin(), skip.end(), finger->getId()) != skip.end() || suspectLocked(finger->getId())) {
      continue;
    }
    if (in_open_arc(id_of(finger), self_->getId(), static_cast<uint32_t>(nid))) return finger;
  }
  return successor_;
}

RingState::GivenUp RingState::giveUp(uint32_t id) {
  GivenUp out;
  const auto now = Clock::now();
  MutexLock lock(mu_);
  out.neighbour = successor_->getId() == id || predecessor_->getId() == id;
  for (auto it = suspects_.begin(); it != suspects_.end();) it = it->second <= now ? suspects_.erase(it) : std::next(it);
  out.until = suspects_[id] = now + kSuspectFor;
  for (const NodePtr& n : {successor_, predecessor_}) {
    if (n->getId() == id) out.lost = n;
  }
  for (const NodePtr& finger : fingers_) {
    if (!out.lost && finger->getId() == id) out.lost = finger;
  }
  // The last finger is left alone, as peers have always done.
  for (int i = 0; i < spacesize_ - 1; ++i) {
    NodePtr& finger = fingers_[static_cast<std::size_t>(i)];
    if (finger->getId() == id) finger = freshSelf();
  }
  if (predecessor_->getId() == id) predecessor_ = freshSelf();
  successorList_.erase(std::remove_if(successorList_.begin(), successorList_.end(),
                                      [id](const NodePtr& n) { return n->getId() == id; }),
                       successorList_.end());
  if (successor_->getId() == id) {
    successor_ = freshSelf();
    // The next live successor the list knows; else the first finger past
    // the silent peer, the closest live candidate the fingers know.
    // Stabilisation corrects it from there.
    bool found = false;
    for (const NodePtr& candidate : successorList_) {
      if (!suspectLocked(candidate->getId())) {
        successor_ = candidate;
        found = true;
        break;
      }
    }
    for (const NodePtr& finger : fingers_) {
      if (found) break;
      if (finger->getId() != id && finger->getId() != self_->getId() && !suspectLocked(finger->getId())) {
        successor_ = finger;
        found = true;
      }
    }
  }
  out.successor = successor_->toString();
  out.predecessor = predecessor_->toString();
  return out;
}

void RingState::forget(uint32_t id, Clock::time_point until) {
  MutexLock lock(mu_);
  suspects_[id] = until;
  successorList_.erase(std::remove_if(successorList_.begin(), successorList_.end(),
                                      [id](const NodePtr& n) { return n->getId() == id; }),
                       successorList_.end());
}

bool RingState::takeSuccessorWhileAlone(const NodePtr& n) {
  MutexLock lock(mu_);
  if (successor_->getId() != self_->getId()) return false;
  suspects_.erase(n->getId());  // a live peer names it
  successor_ = n;
  return true;
}

bool RingState::takeSuccessorBetween(const NodePtr& n, bool orNone, bool aimFingers) {
  MutexLock lock(mu_);
  if (suspectLocked(n->getId())) return false;
  const bool none = successor_->getId() == self_->getId();
  if (!(orNone && none) && !in_open_arc(id_of(n), self_->getId(), id_of(successor_))) return false;
  successor_ = n;
  if (aimFingers) aimFingersLocked(n);
  return true;
}

RingState::Named RingState::successorNamed(const NodePtr& p) {
  MutexLock lock(mu_);
  // A peer given up on lately is not taken back on the successor's word
  // (the successor has not noticed yet that it stopped answering).
  if (!suspectLocked(p->getId()) && in_open_arc(id_of(p), self_->getId(), id_of(successor_))) {
    successor_ = p;
    aimFingersLocked(p);
    return Named::kCloserSuccessor;
  }
  if (predecessor_->getId() == self_->getId() && p->getId() != successor_->getId()) {
    // We know no predecessor yet (we just joined): the successor's own
    // predecessor comes before us, so it is ours until a closer one
    // notifies us. Without this a new node would hold no keys, or all of
    // them, until its predecessor's next round.
    predecessor_ = p;
    return Named::kPredecessor;
  }
  return Named::kNothing;
}

void RingState::keepSuccessorList(const NodePtr& succ, Nodes list, bool extend) {
  MutexLock lock(mu_);
  if (successor_->getId() != succ->getId()) return;  // changed meanwhile: next round
  if (extend && list.size() == 1) {
    // The successor named none after it (it has just joined and knows none
    // yet): the nodes known after it stay, rather than holders of copies
    // being dropped on an answer that says nothing about them.
    for (const NodePtr& n : successorList_) {
      if (n->getId() != succ->getId() && in_open_arc(n->getId(), succ->getId(), self_->getId())) list.push_back(n);
    }
  }
  if (list.size() > successorListSize_) list.resize(successorListSize_);
  successorList_ = std::move(list);
}

RingState::Notified RingState::notified(NodePtr n) {
  Notified out;
  MutexLock lock(mu_);
  if (predecessor_->getId() == self_->getId() || in_open_arc(id_of(n), id_of(predecessor_), self_->getId())) {
    suspects_.erase(n->getId());  // it speaks again
    out.replaced = predecessor_;
    out.changed = predecessor_->getId() != n->getId();
    predecessor_ = std::move(n);
    out.accepted = true;
  } else if (n->getId() != predecessor_->getId()) {
    // A node before our predecessor takes us for its successor: our
    // predecessor may be gone. The next round asks it at once, and takes
    // this node if it is.
    out.doubt = true;
    doubter_ = std::move(n);
  }
  // The predecessor notifies us every round: it is there.
  if (!out.doubt && predecessor_->getId() != self_->getId()) {
    predecessorHeardAt_ = Clock::now().time_since_epoch().count();
  }
  if (out.doubt) predecessorDoubted_ = true;
  return out;
}

RingState::NodePtr RingState::takeDoubter() {
  MutexLock lock(mu_);
  NodePtr d = std::move(doubter_);
  doubter_ = nullptr;
  return d;
}

bool RingState::predecessorNeedsCheck(Clock::duration quiet) {
  const bool doubted = predecessorDoubted_.exchange(false);
  const auto heard = Clock::time_point(Clock::duration(predecessorHeardAt_.load()));
  return doubted || Clock::now() - heard > quiet;
}

void RingState::offerFinger(std::size_t index, const NodePtr& best) {
  const uint32_t self = self_->getId();
  MutexLock lock(mu_);
  if (index >= fingers_.size() || suspectLocked(best->getId())) return;
  NodePtr& finger = fingers_[index];
  if (best->getId() == self && finger->getId() == self) return;  // keep its descriptor
  if (finger->getId() != best->getId() || finger->getPort() != best->getPort() || finger->getIp() != best->getIp()) {
    finger = best;
  }
}

void RingState::aimFingersLocked(const NodePtr& succ) {
  for (int i = 0; i < spacesize_; ++i) {
    if (in_half_open_arc(fingerTarget(i), self_->getId(), id_of(succ))) {
      fingers_[static_cast<std::size_t>(i)] = succ;
    }
  }
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
