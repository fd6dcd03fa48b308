// ChordNode's file operations (over its FileStore) and the hand-over of
// pairs to a new predecessor.
//
// Unlike a naive hand-over, a file is removed only when its pair surely
// reached another peer's store: the peer said it is stored, and this node
// did not write the same key meanwhile. Anything else (no answer, the repair
// left us alone, the pair came back here, the peer's server refused the
// request) keeps the file for a later attempt.
#include "nimbret/dht/core/protocols/chord/ChordNode.h"

#include <algorithm>
#include <future>
#include <iostream>
#include <system_error>
#include <thread>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/dht/utils/thread/RoundSchedule.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

bool ChordNode::keyHasFile(const std::string& key) { return STORE::FileStore::keyHasFile(PERSISTENCE_DIR, key); }

StoreOutcome ChordNode::writeHeld(const std::string& key, const std::string& value,
                                  std::optional<STORE::Version> version, const Budget& budget) {
  STORE::StoreResult r = store->write(key, value, version);
  if (!r.ok()) return StoreOutcome::failed(r.problem);
  if (ownership(getIntSHA1(key)) != Ownership::kMine) {
    strayHeld = true;
    return {};
  }
  // Copies go out with the version now stored (a newer write may have won).
  auto stored = store->readVersioned(key);
  if (!stored) return {};
  if (auto problem = replicate(REPLICA, key, &stored->first, stored->second, budget)) {
    return StoreOutcome::failed(*problem);
  }
  return {};
}

StoreOutcome ChordNode::removeHeld(const std::string& key, const Budget& budget) {
  STORE::StoreResult r = store->remove(key);
  if (ownership(getIntSHA1(key)) == Ownership::kMine && (r.ok() || r.error == STORE::StoreError::kNotFound)) {
    // A copy may be left where the pair itself is gone already.
    auto problem = replicate(UNREPLICA, key, nullptr, 0, budget);
    if (r.ok() && problem) return StoreOutcome::failed(*problem);
  }
  if (r.ok()) return {};
  StoreOutcome outcome = StoreOutcome::failed(r.problem);
  outcome.reported = true;  // "Error deleting file" is printed already
  return outcome;
}

std::vector<NodePtr> ChordNode::replicaHolders() const {
  std::vector<NodePtr> holders;
  for (const NodePtr& n : getSuccessorList()) {
    if (static_cast<int>(holders.size()) >= replicaCount - 1) break;
    if (n->getId() != getThisNode()->getId()) holders.push_back(n);
  }
  return holders;
}

std::optional<std::string> ChordNode::replicate(int code, const std::string& key, const std::string* value,
                                                STORE::Version version, const Budget& budget) {
  // One holder: the problem when it answered and did not store the copy.
  auto copyOne = [&](const NodePtr& holder) -> std::optional<std::string> {
    Request request(getIdentifier(), code);
    request.addArg("key", key);
    if (value != nullptr) {
      request.addArg("value", *value);
      request.addArg("version", std::to_string(version));
    }
    Exchange x = ask(request, holder, budget);
    if (x.outcome == Exchange::kSilent) {
      copiesMissed = true;  // not reachable now: maintenance copies the pairs again
      return std::nullopt;
    }
    if (x.tooLarge) {
      // Like a hand-over, a copy cannot exceed a peer's request limit.
      NIMBRET::UTILS::report_problem("copy too large", "no copy of " + key + " on other nodes: " + x.problem);
      return std::nullopt;
    }
    if (x.outcome == Exchange::kNotSent) return x.problem;
    if (is_status_line(x.reply) || x.reply == "+") return std::nullopt;  // stored, or a node without copies
    const std::string why = x.reply.size() > 1 && x.reply[0] == kFramedFailure ? x.reply.substr(1) : x.reply;
    return "the copy on " + holder->getIp() + ":" + std::to_string(holder->getPort()) + " was not stored: " + why;
  };
  // Every holder flushes its copy to its disk: they are asked at once, so
  // a put waits for the slowest copy rather than for all of them in turn.
  const std::vector<NodePtr> holders = replicaHolders();
  std::vector<std::future<std::optional<std::string>>> others;
  std::optional<std::string> problem;
  for (std::size_t i = 1; i < holders.size(); ++i) {
    try {
      others.push_back(std::async(std::launch::async, copyOne, holders[i]));
    } catch (const std::system_error&) {
      if (auto p = copyOne(holders[i])) problem = p;  // no thread to spare: this one in turn
    }
  }
  if (!holders.empty()) {
    if (auto p = copyOne(holders.front())) problem = p;
  }
  for (auto& other : others) {
    if (auto p = other.get()) problem = p;
  }
  return problem;
}

void ChordNode::tendReplicas() {
  const uint32_t self = getThisNode()->getId();
  const uint32_t pred = getPredecessor()->getId();
  const auto now = std::chrono::steady_clock::now();
  auto mine = [&](const std::string& name) {
    return pred != self && in_half_open_arc(getIntSHA1(name), pred, self);
  };
  // New work: the copies to look at when the predecessor changed (or every
  // 10 s), and the pairs to copy when the holders changed or a copy could
  // not be delivered.
  if (promoteAt >= promoteQueue.size() && pred != self &&
      (static_cast<int>(pred) != lastPromotionPredecessor || now >= nextReplicaSweep)) {
    lastPromotionPredecessor = static_cast<int>(pred);
    nextReplicaSweep = now + std::chrono::seconds(10);
    promoteQueue = replicaStore->list();
    promoteAt = 0;
  }
  std::vector<uint32_t> holders;
  for (const NodePtr& n : replicaHolders()) holders.push_back(n->getId());
  if (copyAt >= copyQueue.size() && (holders != lastHolders || copiesMissed.exchange(false))) {
    copyTo.clear();
    for (const NodePtr& n : replicaHolders()) {
      if (std::find(lastHolders.begin(), lastHolders.end(), n->getId()) == lastHolders.end() || holders == lastHolders) {
        copyTo.push_back(n);
      }
    }
    // Former holders drop their copies of this node's pairs.
    dropFrom.clear();
    for (const NodePtr& n : lastHolderNodes) {
      if (std::find(holders.begin(), holders.end(), n->getId()) == holders.end()) dropFrom.push_back(n);
    }
    lastHolders = holders;
    lastHolderNodes = replicaHolders();
    copyQueue = listDataFiles();
    copyAt = 0;
  }
  // A slice of the work each round, so that the round's own steps (and so
  // the ring) are not held up by thousands of copies.
  const auto sliceEnd = now + std::chrono::milliseconds(200);
  while (promoteAt < promoteQueue.size() && std::chrono::steady_clock::now() < sliceEnd && !stopping()) {
    const std::string& name = promoteQueue[promoteAt++];
    if (!mine(name)) continue;
    // The copy of a pair this node is now responsible for becomes its pair
    // (a newer pair already held stays) and goes out to its own holders.
    auto copy = replicaStore->readVersioned(name);
    if (!copy || !writeHeld(name, copy->first, copy->second, Budget::forOperation(stopFd())).done) continue;
    replicaStore->finishHandOver(name, true, copy->second);  // dropped unless it changed meanwhile
  }
  while (copyAt < copyQueue.size() && std::chrono::steady_clock::now() < sliceEnd && !stopping()) {
    const std::string& name = copyQueue[copyAt++];
    if (!mine(name)) continue;
    auto stored = store->readVersioned(name);
    if (!stored) continue;
    for (const NodePtr& holder : copyTo) {
      Request request(getIdentifier(), REPLICA);
      request.addArg("key", name);
      request.addArg("value", stored->first);
      request.addArg("version", std::to_string(stored->second));
      if (ask(request, holder, Budget::forMaintenance(stopFd())).outcome == Exchange::kSilent) copiesMissed = true;
    }
    for (const NodePtr& former : dropFrom) {
      Request request(getIdentifier(), UNREPLICA);
      request.addArg("key", name);
      ask(request, former, Budget::forMaintenance(stopFd()));  // a silent one keeps a copy it no longer needs
    }
  }
}

void ChordNode::saveData(std::string filename, std::string value) {
  StoreOutcome outcome = writeHeld(filename, value);
  if (!outcome.done) {
    NIMBRET::UTILS::report_problem(outcome.problem, "put of " + filename + " failed: " + outcome.problem);
  }
}

std::optional<std::string> ChordNode::readData(const std::string& filename) { return store->read(filename); }

std::string ChordNode::openData(std::string filename) {
  std::optional<std::string> value = readData(filename);
  return value ? *value : "null";
}

std::vector<std::string> ChordNode::listDataFiles() const { return store->list(); }

ChordNode::HandOver ChordNode::handOver(const std::string& name, NodePtr destination, const Budget& budget) {
  auto stored = store->readVersioned(name);
  if (!stored) return HandOver::kKeptForGood;  // unreadable: keep it rather than send "null"
  // With its version: the receiver keeps a newer copy it may hold already.
  store->beginHandOver(name);
  PeerReply r = forward(PUT, name, &stored->first, destination, false, budget, stored->second);
  if (store->finishHandOver(name, r.kind == PeerReply::kDone, stored->second)) return HandOver::kMoved;
  if (r.tooLarge) {
    // The peer would drop it unanswered, which looks like success: keep it.
    std::cerr << "Cannot hand over " << name << ": " << r.text << "; kept here" << std::endl;
    return HandOver::kKeptForGood;
  }
  return HandOver::kKept;
}

bool ChordNode::handOverAll(const std::vector<std::string>& names, const std::function<NodePtr()>& destination,
                            const std::function<bool(const std::string&)>& leaves, bool leaving) {
  constexpr int kParallel = 8;
  std::atomic<std::size_t> cursor{0};
  std::atomic<bool> kept{false};
  auto work = [&] {
    // A walk of the maintenance round ends when the node stops; the leave's
    // own walk goes on.
    for (std::size_t i = cursor++; i < names.size() && (leaving || !stopping()); i = cursor++) {
      if (!leaves(names[i])) continue;
      NodePtr to = destination();  // read anew: a notification may arrive meanwhile
      if (to->getId() == getThisNode()->getId()) {
        kept = true;
        continue;
      }
      // Each pair gets a whole budget: a long walk must not starve the last ones.
      const Budget budget = leaving ? Budget::forOperation() : Budget::forOperation(stopFd());
      if (handOver(names[i], to, budget) == HandOver::kKept) kept = true;
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t count = std::min<std::size_t>(kParallel - 1, names.size() / 4);
  for (std::size_t t = 0; t < count; ++t) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();
  return kept;
}

bool ChordNode::maintenanceRound(bool explore, bool* walkDone) {
  counters.countRound();
  const std::vector<uint32_t> before = pointerIds();
  if (AbstractChord::stabilize()) notified = true;
  checkPointers(maintenanceBudget());
  if (explore) {
    const bool done = exploreRing(maintenanceBudget());
    if (walkDone != nullptr) *walkDone = done;
  }
  tendHeld();
  refreshFingersFromTable();
  if (!isSelf(getPredecessor()) && predecessorNeedsCheck(UTILS::THREAD::RoundSchedule::kPredecessorQuiet)) {
    checkPredecessor();
    // The predecessor was gone: the node that took us for its successor
    // (and so made us ask) comes before us now.
    NodePtr d = takeDoubter();
    if (d && getPredecessor()->getId() == getThisNode()->getId()) notify(d);
  }
  return pointerIds() != before;
}

void ChordNode::stabilize() {
  if (AbstractChord::stabilize()) notified = true;
  exploreRing(maintenanceBudget());
  tendHeld();
}

void ChordNode::tendHeld() {
  if (replicaCount > 1) tendReplicas();
  const uint32_t self = getThisNode()->getId();
  const int predId = static_cast<int>(getPredecessor()->getId());
  if (predId == static_cast<int>(self)) return;
  // Keys of another range are handed on when the predecessor changed (by a
  // notification or a repair), when one was stored here meanwhile, and
  // again after a pause when a walk had to keep some.
  constexpr std::chrono::seconds kHandOverRetry{2};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const bool retryDue = handOverPending && now >= nextHandOverRetry;
  if (!notified && !retryDue && !strayHeld && predId == lastWalkPredecessor) return;
  notified = false;
  strayHeld = false;
  lastWalkPredecessor = predId;
  const bool kept = handOverAll(
      listDataFiles(), [this] { return getPredecessor(); },
      [this, self](const std::string& name) {
        // The keys from the predecessor's identifier exclusive to ours stay here.
        const uint32_t pred = getPredecessor()->getId();
        return pred != self && !in_half_open_arc(getIntSHA1(name), pred, self);
      },
      false);
  handOverPending = kept;
  nextHandOverRetry = (std::chrono::steady_clock::now() + kHandOverRetry).time_since_epoch().count();
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
