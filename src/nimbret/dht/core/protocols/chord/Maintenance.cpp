/*
 * Runs a Chord node's periodic upkeep as rounds. Each round calls a fixed table of tasks in order:
 * stabilizing, checking pointers, an optional ring walk, copies and hand-over, fingers, the
 * predecessor check, the peers file and the service-manager notice. Every task shares one Round
 * value, which carries the explore flag in and the walk's result out. The same object also reloads
 * saved peers at start, reacts to stalls, and derives the readiness text that gates the READY
 * notice.
 */
#include "nimbret/dht/core/protocols/chord/Maintenance.h"

#include <algorithm>
#include <vector>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/CopyComparison.h"
#include "nimbret/dht/core/protocols/chord/KeyHandOver.h"
#include "nimbret/dht/core/protocols/chord/Replicator.h"
#include "nimbret/dht/utils/thread/RoundSchedule.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/ServiceNotifier.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

namespace {

// A successor that has not answered for this long makes the node not ready
// (the maintenance rounds ask it at least every 0.6 s).
constexpr std::chrono::seconds kSuccessorQuiet{5};

}  // namespace

// In the order they run; see Maintenance.h for when each does its work.
const Maintenance::Task Maintenance::kTasks[] = {
    {"stabilize", &Maintenance::stabilize},
    {"check pointers", &Maintenance::checkPointers},
    {"walk the ring", &Maintenance::walkRing},
    {"copies, their comparison and the hand-over", &Maintenance::copies},
    {"fingers", &Maintenance::fingers},
    {"check predecessor", &Maintenance::checkPredecessor},
    {"peers file", &Maintenance::keepPeers},
    {"service manager", &Maintenance::tellServiceManager},
};

Maintenance::Maintenance(ChordNode& node, NodeParts& parts, const std::string& peersPath) : node_(node), parts_(parts), peersFile_(peersPath) {}

// Counts and times the round, and snapshots the pointer ids before any task runs. It returns true
// when the list afterwards differs in length, order or any id. The walk result is written out only
// when the caller passes a place for it.
bool Maintenance::round(bool explore, bool* walkDone) {
  node_.nodeCounters().countRound();
  const auto start = std::chrono::steady_clock::now();
  const std::vector<uint32_t> before = node_.ringState().pointerIds();
  Round r;
  r.explore = explore;
  for (const Task& task : kTasks) (this->*task.run)(r);
  if (walkDone != nullptr) *walkDone = r.walkDone;
  node_.nodeCounters().countRoundTime(std::chrono::steady_clock::now() - start);
  return node_.ringState().pointerIds() != before;
}

void Maintenance::stabilize(Round&) {
  // Calls the AbstractChord version explicitly rather than any override. The hand-over hears of a
  // new predecessor only when stabilize reports one.
  if (node_.AbstractChord::stabilize()) parts_.handOver->predecessorChanged();
}

void Maintenance::checkPointers(Round&) { node_.checkPointers(Budget::forMaintenance(node_.stopFd())); }

void Maintenance::walkRing(Round& round) {
  // In rounds that do not explore, walkDone keeps whatever Round starts it with.
  if (round.explore) round.walkDone = node_.ringSearch().explore(Budget::forMaintenance(node_.stopFd()));
}

void Maintenance::copies(Round&) { tendPairs(); }

void Maintenance::tendPairs() {
  // With a replica count of 1 or less no copies are kept, so the replicator and comparison are
  // skipped; the hand-over still runs every round.
  if (parts_.replicaCount > 1) {
    parts_.replicator->tend();
    parts_.comparison->check();
  }
  parts_.handOver->tend();
}

void Maintenance::fingers(Round&) { node_.refreshFingersFromTable(); }

void Maintenance::checkPredecessor(Round&) {
  // Skips the check when this node is its own predecessor or when the predecessor has not been
  // quiet for kPredecessorQuiet.
  if (node_.isSelf(node_.getPredecessor()) ||
      !node_.ringState().predecessorNeedsCheck(UTILS::THREAD::RoundSchedule::kPredecessorQuiet)) {
    return;
  }
  node_.checkPredecessor();
  // The predecessor was gone: the node that took us for its successor (and
  // so made us ask) comes before us now.
  NodePtr d = node_.ringState().takeDoubter();
  // Notifies the doubter only if the check reset the predecessor to this node's own id; a doubter
  // taken while the predecessor survived is dropped.
  if (d && node_.getPredecessor()->getId() == node_.getThisNode()->getId()) node_.notify(d);
}

// Restarts the pair comparison so it runs from the start, reports the gap, and rings the node's
// wake signal.
void Maintenance::stalled(std::chrono::milliseconds how) {
  parts_.comparison->restart();
  NIMBRET::UTILS::report_problem("stalled", "this node did not run for " + std::to_string(how.count()) +
                                                " ms; it compares its pairs with the copies of the next nodes again");
  node_.wakeSignal().ring();
}

void Maintenance::loadPeers() {
  std::vector<NodePtr> peers;
  std::vector<std::string> kept;
  // Reads at most kLostPeersKept lines. Unreadable lines, this node and anything with its id are
  // skipped.
  for (const std::string& line : peersFile_.load(RingSearch::kLostPeersKept)) {
    NodePtr n = node_.readPeer(line);
    if (!n || node_.isSelf(n) || n->getId() == node_.getThisNode()->getId()) continue;
    peers.push_back(n);
    kept.push_back(n->toString());
  }
  // Passes back the surviving peers in their toString form, so the file is told which entries were
  // usable.
  peersFile_.loaded(kept);
  if (!peers.empty()) node_.ringSearch().seek(peers, false);
}

void Maintenance::keepPeers(Round&) {
  std::vector<std::string> texts;
  // Collects distinct peer texts, skipping null, self and own-id entries, and stops at
  // kLostPeersKept.
  auto add = [&](const NodePtr& n) {
    if (!n || node_.isSelf(n) || n->getId() == node_.getThisNode()->getId() ||
        texts.size() >= RingSearch::kLostPeersKept) {
      return;
    }
    const std::string t = n->toString();
    if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
  };
  // The neighbours first: they are the likeliest to be back.
  add(node_.getSuccessor());
  add(node_.getPredecessor());
  for (const NodePtr& n : node_.ringState().successorList()) add(n);
  for (const NodePtr& n : node_.knownPeers().peers()) add(n);
  // report_once keeps a file that stays unwritable from being reported every round.
  if (!peersFile_.keep(texts, std::chrono::steady_clock::now())) {
    NIMBRET::UTILS::report_once("peers file",
                                "cannot write " + peersFile_.path() + ".tmp: the node will not remember its peers");
  }
}

// Gives an empty string when ready, else the first reason that applies, checked in this order.
std::string Maintenance::readiness() const {
  if (node_.stopping()) return "leaving the ring";
  if (parts_.joinGate.joining()) return "joining the ring";
  if (node_.ringSearch().waitingToJoin()) {
    return "not in a ring yet: still looking for one through its bootstrap and known peers";
  }
  const NodePtr succ = node_.getSuccessor();
  if (succ->getId() == node_.getThisNode()->getId()) return "";  // alone by choice
  const auto heard = node_.ringState().successorAnsweredAt();
  const auto quiet = std::chrono::steady_clock::now() -
                     std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heard));
  if (heard == 0 || quiet > kSuccessorQuiet) {
    return "its successor " + succ->toString() + " has not answered for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()) + " s";
  }
  return "";
}

void Maintenance::tellServiceManager(Round&) {
  // READY=1 is sent at most once: toldReady_ is never cleared, even if readiness is lost later.
  if (!toldReady_ && readiness().empty()) {
    toldReady_ = true;
    NIMBRET::UTILS::notify_service("READY=1");
  }
  const std::string status =
      "STATUS=successor " + node_.getSuccessor()->toString() + ", predecessor " + node_.getPredecessor()->toString();
  // The status is re-sent only when the successor or predecessor text changes, not on every round.
  if (status != toldStatus_) {
    toldStatus_ = status;
    NIMBRET::UTILS::notify_service(status);
  }
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
