// ChordNode's file operations (over its FileStore) and the hand-over of
// pairs to a new predecessor.
//
// Unlike a naive hand-over, a file is removed only when its pair surely
// reached another peer's store: the peer said it is stored, and this node
// did not write the same key meanwhile. Anything else (no answer, the repair
// left us alone, the pair came back here, the peer's server refused the
// request) keeps the file for a later attempt.
#include <iostream>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

bool ChordNode::keyHasFile(const std::string& key) { return STORE::FileStore::keyHasFile(PERSISTENCE_DIR, key); }

StoreOutcome ChordNode::writeHeld(const std::string& key, const std::string& value) {
  STORE::StoreResult r = store->write(key, value);
  if (r.ok()) return {};
  return StoreOutcome::failed(r.problem);
}

StoreOutcome ChordNode::removeHeld(const std::string& key) {
  STORE::StoreResult r = store->remove(key);
  if (r.ok()) return {};
  StoreOutcome outcome = StoreOutcome::failed(r.problem);
  outcome.reported = true;  // "Error deleting file" is printed already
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

ChordNode::HandOver ChordNode::handOver(const std::string& name, NodePtr destination, const Budget& budget) {
  std::optional<std::string> value = readData(name);
  if (!value) return HandOver::kKeptForGood;  // unreadable: keep it rather than send "null"
  store->beginHandOver(name);
  PeerReply r = forward(PUT, name, &*value, destination, false, budget);
  if (store->finishHandOver(name, r.kind == PeerReply::kDone)) return HandOver::kMoved;
  if (r.tooLarge) {
    // The peer would drop it unanswered, which looks like success: keep it.
    std::cerr << "Cannot hand over " << name << ": " << r.text << "; kept here" << std::endl;
    return HandOver::kKeptForGood;
  }
  return HandOver::kKept;
}

void ChordNode::stabilize() {
  if (AbstractChord::stabilize()) notified = true;
  const int self = static_cast<int>(getThisNode()->getId());
  if (getPredecessor()->getId() == getThisNode()->getId()) return;
  // A walk that had to keep pairs of another node's range is tried again
  // after a pause, not only when the next notification comes.
  constexpr std::chrono::seconds kHandOverRetry{2};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const bool retryDue = handOverPending && now >= nextHandOverRetry;
  if (!notified && !retryDue) return;
  bool kept = false;
  for (const std::string& name : listDataFiles()) {
    NodePtr pred = getPredecessor();  // read anew: a notification may arrive meanwhile
    if (pred->getId() == getThisNode()->getId() || stopping()) break;
    // The keys from the predecessor's identifier exclusive to ours stay here.
    if (insideRange(static_cast<int>(getIntSHA1(name)), static_cast<int>(pred->getId()) + 1, self)) continue;
    if (handOver(name, pred, Budget::forOperation(stopFd())) == HandOver::kKept) kept = true;
  }
  notified = false;
  handOverPending = kept;
  nextHandOverRetry = (std::chrono::steady_clock::now() + kHandOverRetry).time_since_epoch().count();
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
