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
#include <limits>
#include <iostream>
#include <system_error>
#include <thread>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/OperationRunner.h"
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
  // A write carried out after its sender gave up could undo a newer one.
  if (budget.spent() && budget.onServerThread()) return StoreOutcome::failed(kExpiredProblem);
  STORE::StoreResult r = store->write(key, value, version);
  if (!r.ok()) return StoreOutcome::failed(r.problem);
  if (r.keptNewer) return {};  // a handed-on copy older than the pair here: done
  if (ownership(getIntSHA1(key)) != Ownership::kMine) {
    handOvers.strayStored();
    return {};
  }
  return withCopies(REPLICA, key, &value, r, !version, budget);
}

StoreOutcome ChordNode::removeHeld(const std::string& key, const Budget& budget, std::optional<STORE::Version> version) {
  if (budget.spent() && budget.onServerThread()) return StoreOutcome::failed(kExpiredProblem);
  if (!version && !store->entry(key) && ownership(getIntSHA1(key)) == Ownership::kMine) {
    // Nothing here: the key may still be in a copy not promoted yet, with
    // the holders while this node is not settled, or on its way from the
    // successor after a join. Removed there if so, above its version.
    std::optional<STORE::Entry> elsewhere = replicaStore->entry(key);
    if (replicaCount > 1 && !comparison->settled()) elsewhere = comparison->newestWithHolders(key, std::move(elsewhere), budget);
    if (!elsewhere && joinGate.inGrace() && !isSelf(getSuccessor())) {
      Request request(getIdentifier(), GETLOCAL);
      request.addArg("key", key);
      Exchange x = ask(request, getSuccessor(), budget);
      if (x.ok() && !x.reply.empty() && x.reply[0] == kFramedValue) elsewhere = STORE::Entry{x.reply.substr(1), 0, false};
    }
    if (elsewhere && !elsewhere->removed) {
      version = std::max(store->nextVersion(key), elsewhere->version == std::numeric_limits<STORE::Version>::max()
                                                      ? elsewhere->version
                                                      : elsewhere->version + 1);
      STORE::StoreResult r = store->remove(key, version);
      if (!r.ok()) return StoreOutcome::failed(r.problem);
      return withCopies(UNREPLICA, key, nullptr, r, true, budget);
    }
  }
  STORE::StoreResult r = store->remove(key, version);
  if (r.keptNewer) return {};
  // The removal travels to the holders as a tombstone.
  if (r.ok() && ownership(getIntSHA1(key)) == Ownership::kMine) return withCopies(UNREPLICA, key, nullptr, r, !version, budget);
  if (r.ok()) return {};
  StoreOutcome outcome = StoreOutcome::failed(r.problem);
  outcome.reported = r.error == STORE::StoreError::kNotFound;  // "Error deleting file" is printed already
  return outcome;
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

std::vector<std::string> ChordNode::listHeld() const {
  std::vector<std::string> names;
  for (const auto& e : store->listAll()) names.push_back(e.key);
  return names;
}

ChordNode::HandOver ChordNode::handOver(const std::string& name, NodePtr destination, const Budget& budget) {
  auto e = store->entry(name);
  if (!e) return HandOver::kMoved;  // gone meanwhile
  const auto delivered = [](const OperationRunner::PeerReply& r) {
    return r.kind == OperationRunner::PeerReply::kDone || r.kind == OperationRunner::PeerReply::kPartial;
  };
  if (e->removed) {
    // A tombstone goes with its version, so the node that takes the range
    // keeps the key removed. A node of the original protocol cannot keep
    // one: it is dropped there.
    OperationRunner::PeerReply r = runner->forward(REMOVEKEY, name, nullptr, destination, false, budget, e->version);
    if (!delivered(r) && !isLegacy(destination)) return HandOver::kKept;
    store->forgetTombstone(name, e->version);
    return HandOver::kMoved;
  }
  auto stored = store->readVersioned(name);
  if (!stored) return HandOver::kKeptForGood;  // unreadable: keep it rather than send "null"
  // With its version: the receiver keeps a newer copy it may hold already.
  store->beginHandOver(name);
  OperationRunner::PeerReply r = runner->forward(PUT, name, &stored->first, destination, false, budget, stored->second);
  if (store->finishHandOver(name, delivered(r), stored->second)) return HandOver::kMoved;
  if (r.tooLarge) {
    // The peer would drop it unanswered, which looks like success: keep it.
    NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kWarning, "cannot hand over " + name + ": " + r.text + "; kept here");
    return HandOver::kKeptForGood;
  }
  return HandOver::kKept;
}

bool ChordNode::handOverAll(const std::vector<std::string>& names, const std::function<NodePtr()>& destination,
                            const std::function<bool(const std::string&)>& leaves, bool leaving) {
  constexpr int kParallel = 8;
  std::atomic<std::size_t> cursor{0};
  std::atomic<bool> kept{false};
  std::atomic<std::size_t> moved{0};
  const auto began = std::chrono::steady_clock::now();
  NodePtr lastTo;  // the destination of the last pair, for the log line
  std::mutex lastToMutex;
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
      const HandOver h = handOver(names[i], to, budget);
      if (h == HandOver::kKept) kept = true;
      if (h == HandOver::kMoved) {
        ++moved;
        std::lock_guard<std::mutex> lock(lastToMutex);
        lastTo = to;
      }
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t count = std::min<std::size_t>(kParallel - 1, names.size() / 4);
  for (std::size_t t = 0; t < count; ++t) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();
  if (moved > 0) {
    NIMBRET::UTILS::log_line(
        NIMBRET::UTILS::LogLevel::kInfo,
        "handed over " + std::to_string(moved.load()) + " pair" + (moved == 1 ? "" : "s") + " to " +
            lastTo->toString() + " in " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()) +
            " ms" + (kept ? "; some kept here for now" : ""));
  }
  return kept;
}

bool ChordNode::maintenanceRound(bool explore, bool* walkDone) {
  counters.countRound();
  const auto start = std::chrono::steady_clock::now();
  const std::vector<uint32_t> before = pointers.pointerIds();
  if (AbstractChord::stabilize()) handOvers.predecessorChanged();
  checkPointers(maintenanceBudget());
  if (explore) {
    const bool done = search.explore(maintenanceBudget());
    if (walkDone != nullptr) *walkDone = done;
  }
  tendHeld();
  refreshFingersFromTable();
  if (!isSelf(getPredecessor()) && pointers.predecessorNeedsCheck(UTILS::THREAD::RoundSchedule::kPredecessorQuiet)) {
    checkPredecessor();
    // The predecessor was gone: the node that took us for its successor
    // (and so made us ask) comes before us now.
    NodePtr d = pointers.takeDoubter();
    if (d && getPredecessor()->getId() == getThisNode()->getId()) notify(d);
  }
  keepPeersFile();
  tellServiceManager();
  counters.countRoundTime(std::chrono::steady_clock::now() - start);
  return pointers.pointerIds() != before;
}

bool ChordNode::stabilize() {
  const bool learned = AbstractChord::stabilize();
  if (learned) handOvers.predecessorChanged();
  search.explore(maintenanceBudget());
  tendHeld();
  return learned;
}

void ChordNode::tendHeld() {
  if (replicaCount > 1) {
    tendReplicas();
    comparison->check();
  }
  const uint32_t self = getThisNode()->getId();
  const int predId = static_cast<int>(getPredecessor()->getId());
  if (predId == static_cast<int>(self)) return;
  if (!handOvers.due(predId, std::chrono::steady_clock::now())) return;
  const bool kept = handOverAll(
      listHeld(), [this] { return getPredecessor(); },
      [this, self](const std::string& name) {
        // The keys from the predecessor's identifier exclusive to ours stay here.
        const uint32_t pred = getPredecessor()->getId();
        return pred != self && !in_half_open_arc(getIntSHA1(name), pred, self);
      },
      false);
  handOvers.walked(kept, std::chrono::steady_clock::now());
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
