#include "nimbret/dht/core/protocols/chord/RingSearch.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "nimbret/dht/core/protocols/chord/AbstractChord.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/utils/Reports.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

void RingSearch::remember(const NodePtr& lost) {
  const uint32_t id = lost->getId();
  UTILS::THREAD::MutexLock lock(mu_);
  lost_.erase(std::remove_if(lost_.begin(), lost_.end(), [id](const NodePtr& n) { return n->getId() == id; }),
              lost_.end());
  lost_.push_front(lost);
  lostAt_[id] = Clock::now();
  if (lost_.size() > kLostPeersKept) {
    lostAt_.erase(lost_.back()->getId());
    lost_.pop_back();
  }
}

void RingSearch::seek(const std::vector<NodePtr>& peers, bool toJoin) {
  if (toJoin) wantsRing_ = true;
  const uint32_t self = node_.getThisNode()->getId();
  UTILS::THREAD::MutexLock lock(mu_);
  for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
    const NodePtr& n = *it;
    if (!n || node_.isSelf(n) || n->getId() == self) continue;
    lost_.erase(std::remove_if(lost_.begin(), lost_.end(),
                               [&n](const NodePtr& m) { return m->toString() == n->toString(); }),
                lost_.end());
    lost_.push_front(n);
  }
  while (lost_.size() > kLostPeersKept) lost_.pop_back();
}

std::size_t RingSearch::kept() const {
  UTILS::THREAD::MutexLock lock(mu_);
  return lost_.size();
}

std::vector<std::pair<RingSearch::NodePtr, RingSearch::Clock::time_point>> RingSearch::droppedWithin(
    Clock::duration within) const {
  const auto since = Clock::now() - within;
  std::vector<std::pair<NodePtr, Clock::time_point>> dropped;
  UTILS::THREAD::MutexLock lock(mu_);
  for (const NodePtr& n : lost_) {
    auto at = lostAt_.find(n->getId());
    if (at != lostAt_.end() && at->second >= since) dropped.emplace_back(n, at->second);
  }
  return dropped;
}

bool RingSearch::waitingToJoin() const {
  if (!wantsRing_.load()) return false;
  return node_.getSuccessor()->getId() == node_.getThisNode()->getId();
}

bool RingSearch::findAgain(const Budget& budget) {
  const auto now = Clock::now();
  const auto nowTicks = now.time_since_epoch().count();
  if (!wasAlone_.exchange(true)) {
    // Alone since this round: search at once, then with growing pauses.
    searchPauseMs_ = kFirstSearchPause.count();
    nextSearch_ = nowTicks;
  }
  if (nowTicks < nextSearch_.load()) return false;
  std::vector<NodePtr> candidates;
  {
    UTILS::THREAD::MutexLock lock(mu_);
    for (std::size_t i = 0; i < std::min(kPeersPerSearch, lost_.size()); ++i) {
      candidates.push_back(lost_[cursor_++ % lost_.size()]);
    }
  }
  // The next search after a pause that doubles, up to the longest, with a
  // fifth of jitter so boards that boot together do not ask in step.
  thread_local std::minstd_rand jitter(std::random_device{}());
  const auto pause = std::chrono::milliseconds(searchPauseMs_.load());
  const auto spread = pause.count() / 5;
  const auto nextTry = now + pause + std::chrono::milliseconds(spread > 0 ? jitter() % spread : 0);
  nextSearch_ = nextTry.time_since_epoch().count();
  searchPauseMs_ = std::min(pause * 2, std::chrono::milliseconds(kLongestSearchPause)).count();
  const uint32_t self = node_.getThisNode()->getId();
  Request query(node_.getIdentifier(), FINDSUCC);
  query.addArg("id", std::to_string((self + 1) % AbstractChord::kRingSize));
  std::string problem = "nobody to ask";
  for (const NodePtr& peer : candidates) {
    if (budget.spent()) break;
    Exchange x = node_.ask(query, peer, budget);
    NodePtr found = x.ok() ? node_.readPeer(x.reply) : nullptr;
    if (!found || node_.isSelf(found) || found->getId() == self) {
      problem = x.ok() ? peer->toString() + " named no other node" : x.status.message();
      continue;
    }
    if (!node_.ringState().takeSuccessorWhileAlone(found)) return false;  // found meanwhile
    node_.learnPeer(found);
    wasAlone_ = false;
    NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kInfo,
                             "found the ring through " + peer->toString() + ": successor " + found->toString());
    return true;
  }
  if (wantsRing_.load()) {
    NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kWarning,
                             "not in a ring yet: asked " + std::to_string(candidates.size()) + " known peer" +
                                 (candidates.size() == 1 ? "" : "s") + " (" + problem + "); next try in " +
                                 std::to_string((nextTry - now) / std::chrono::seconds(1)) + " s");
  }
  return false;
}

bool RingSearch::lookBeyond(const Budget& budget) {
  wasAlone_ = false;
  const auto now = Clock::now().time_since_epoch();
  auto due = nextLookBeyond_.load();
  // One asker at a time: the thread that moves the time on asks.
  if (now.count() < due || !nextLookBeyond_.compare_exchange_strong(due, (now + kLookBeyondEvery).count())) return false;
  NodePtr peer;
  {
    UTILS::THREAD::MutexLock lock(mu_);
    if (lost_.empty()) return false;
    peer = lost_[cursor_++ % lost_.size()];
  }
  if (node_.ringState().suspect(peer->getId())) return false;
  const uint32_t self = node_.getThisNode()->getId();
  Request query(node_.getIdentifier(), FINDSUCC);
  query.addArg("id", std::to_string((self + 1) % AbstractChord::kRingSize));
  Exchange x = node_.ask(query, peer, budget);
  NodePtr found = x.ok() ? node_.readPeer(x.reply) : nullptr;
  if (!found || node_.isSelf(found) || found->getId() == self || !node_.acceptable(found)) return false;
  // Only a node between us and our successor: one of another ring, or one
  // ours has not met. Stabilisation merges the rings from there.
  if (!node_.ringState().takeSuccessorBetween(found, false, false)) return false;
  node_.learnPeer(found);
  NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kInfo,
                           "found a node between this one and its successor through " + peer->toString() +
                               ": successor " + found->toString());
  return true;
}

bool RingSearch::explore(const Budget& budget) {
  const uint32_t from = exploreFrom_ % AbstractChord::kRingSize;
  NodePtr peer = node_.knownPeers().ownerOf(from);
  if (!peer) return true;
  const uint32_t self = node_.getThisNode()->getId();
  // Going from `from` to the peer asked passes over this node: a walk round
  // the ring has ended.
  const bool done = ring_distance(from, self) < ring_distance(from, peer->getId());
  uint32_t askNext = (peer->getId() + 1) % AbstractChord::kRingSize;
  Request query(node_.getIdentifier(), GETSUCCLIST);
  Exchange x = node_.ask(query, peer, budget);
  if (x.silent()) {
    node_.replacePointersTo(peer->getId());  // gone: out of the table and the pointers
  } else if (x.ok() && !is_status_line(x.reply)) {  // a node of the original protocol has no list
    std::istringstream lines(x.reply);
    std::size_t read = 0;
    for (std::string line; read++ < AbstractChord::kMaxSuccessorList && std::getline(lines, line);) {
      NodePtr n = node_.readPeer(line);
      if (!n || !node_.acceptable(n) || node_.isSelf(n)) continue;
      node_.learnPeer(n);
      askNext = n->getId();  // the last node it names is asked next: its list goes on from there
    }
  }
  exploreFrom_ = askNext;
  // Or its list goes on past this node.
  return done || ring_distance(peer->getId(), self) < ring_distance(peer->getId(), askNext);
}

void RingSearch::learnPeersOf(const NodePtr& peer, const Budget& budget) {
  Request query(node_.getIdentifier(), PEERS);
  Exchange x = node_.ask(query, peer, budget);
  if (!x.ok() || is_status_line(x.reply)) return;
  std::istringstream lines(x.reply);
  std::size_t read = 0;
  // A node knows at most one peer per identifier.
  for (std::string line; read++ < AbstractChord::kRingSize && std::getline(lines, line);) {
    NodePtr n = node_.readPeer(line);
    if (n && node_.acceptable(n)) node_.learnPeer(n);
  }
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
