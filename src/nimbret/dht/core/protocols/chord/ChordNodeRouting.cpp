// ChordNode's put, get and remove as the console and the endpoints call
// them (carried out by the OperationRunner, counted here), and the reading
// of a key this node holds.
#include "nimbret/dht/core/protocols/chord/ChordNode.h"

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/OperationRunner.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/utils/Reports.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

std::string framedFailure(const std::string& problem) { return std::string(1, kFramedFailure) + problem; }

StoreOutcome StoreOutcome::maybe(const std::string& why) {
  static const std::string kMaybe = "it may have been carried out, since a node it was sent to did not answer: ";
  return {false, why.compare(0, kMaybe.size(), kMaybe) == 0 ? why : kMaybe + why, false, false, 0, true};
}

ChordNode::Ownership ChordNode::ownership(unsigned h) const {
  NodePtr pred = getPredecessor();
  NodePtr succ = getSuccessor();
  const unsigned self = getThisNode()->getId();
  if (pred->getId() == self) return succ->getId() == self ? Ownership::kMine : Ownership::kUnsure;
  return in_half_open_arc(h, pred->getId(), self) ? Ownership::kMine : Ownership::kNotMine;
}

std::optional<std::string> ChordNode::readHeld(const std::string& key, const Budget& budget) {
  // The newer of this node's own (a pair or a tombstone) and a copy it keeps
  // for the node that held the range before (it crashed or left, and the
  // copy has not been promoted yet).
  std::optional<STORE::Entry> held = store->entry(key);
  if (auto copy = replicaStore->entry(key)) {
    if (!held || copy->version > held->version) held = std::move(copy);
  }
  if (replicaCount > 1 && !comparison->settled()) {
    // Back from a restart, or the range just grew: the holders' copies may
    // be newer than what is here (a restored disk, a copy never promoted).
    held = comparison->newestWithHolders(key, std::move(held), budget);
  } else if (!held && joinGate.inGrace()) {
    NodePtr succ = getSuccessor();
    if (!isSelf(succ)) {
      Request request(getIdentifier(), GETLOCAL);
      request.addArg("key", key);
      Exchange x = ask(request, succ, budget);
      if (x.ok() && !x.reply.empty() && x.reply[0] == kFramedValue) return x.reply.substr(1);
      held = store->entry(key);  // the hand-over may have brought it meanwhile
    }
  }
  if (!held || held->removed) return std::nullopt;
  return held->value;
}

std::optional<std::string> ChordNode::localValue(const std::string& key) { return readData(key); }

namespace {

NodeCounters::Outcome store_outcome(const StoreOutcome& o) {
  if (o.done) return o.partial ? NodeCounters::Outcome::kPartial : NodeCounters::Outcome::kDone;
  return o.unknown ? NodeCounters::Outcome::kUnknown : NodeCounters::Outcome::kFailed;
}

}  // namespace

GetOutcome ChordNode::getValue(const std::string& key, const Budget& budget, bool backStep) {
  const auto start = std::chrono::steady_clock::now();
  GetOutcome outcome = runner->get(key, budget, backStep);
  if (!outcome.problem.empty()) counters.countFailedOperation();
  counters.countOutcome(NodeCounters::Op::kGet,
                        !outcome.problem.empty() ? NodeCounters::Outcome::kFailed
                        : outcome.value          ? NodeCounters::Outcome::kFound
                                                 : NodeCounters::Outcome::kAbsent,
                        std::chrono::steady_clock::now() - start);
  return outcome;
}

StoreOutcome ChordNode::putValue(const std::string& key, const std::string& value, const Budget& budget,
                                 bool backStep, std::optional<STORE::Version> version) {
  const auto start = std::chrono::steady_clock::now();
  StoreOutcome outcome = runner->put(key, value, budget, backStep, version);
  if (!outcome.done) counters.countFailedOperation();
  counters.countOutcome(NodeCounters::Op::kPut, store_outcome(outcome), std::chrono::steady_clock::now() - start);
  return outcome;
}

StoreOutcome ChordNode::removeValue(const std::string& key, const Budget& budget, bool backStep,
                                    std::optional<STORE::Version> version) {
  const auto start = std::chrono::steady_clock::now();
  StoreOutcome outcome = runner->remove(key, budget, backStep, version);
  if (!outcome.done) counters.countFailedOperation();
  counters.countOutcome(NodeCounters::Op::kRemove, store_outcome(outcome), std::chrono::steady_clock::now() - start);
  return outcome;
}

void ChordNode::put(std::string key, std::string value) {
  StoreOutcome outcome = putValue(key, value, Budget::forOperation());
  if (!outcome.done && !outcome.reported) {
    NIMBRET::UTILS::report_problem(outcome.problem, "put of " + key + " failed: " + outcome.problem);
  }
}

std::string ChordNode::get(std::string key) {
  GetOutcome outcome = getValue(key, Budget::forOperation());
  if (!outcome.problem.empty()) {
    NIMBRET::UTILS::report_problem(outcome.problem, "get of " + key + " failed: " + outcome.problem);
  }
  return outcome.value.value_or("null");
}

void ChordNode::removekey(std::string key) {
  StoreOutcome outcome = removeValue(key, Budget::forOperation());
  if (!outcome.done && !outcome.reported) {
    NIMBRET::UTILS::report_problem(outcome.problem, "remove of " + key + " failed: " + outcome.problem);
  }
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
