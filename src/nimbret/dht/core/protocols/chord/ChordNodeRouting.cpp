// ChordNode's put, get and remove as the console and the endpoints call
// them (carried out by the OperationRunner, counted here).
#include "nimbret/dht/core/protocols/chord/ChordNode.h"

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/HeldPairs.h"
#include "nimbret/dht/core/protocols/chord/OperationRunner.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/utils/Reports.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

// Returns the problem text with the one kFramedFailure character put in front of it. The text
// itself is left unchanged, so an empty problem gives just that character.
std::string framedFailure(const std::string& problem) { return std::string(1, kFramedFailure) + problem; }

// Always builds a kUnknown status. The kMaybe prefix is added only when why does not already begin
// with it, so wrapping a reason twice does not repeat the prefix. For example, maybe("timeout")
// gives the prefix followed by "timeout", and calling maybe again on that message gives the same
// text. A why shorter than the prefix cannot match it, so it gets the prefix.
StoreOutcome StoreOutcome::maybe(const std::string& why) {
  static const std::string kMaybe = "it may have been carried out, since a node it was sent to did not answer: ";
  return Status(Status::kUnknown, why.compare(0, kMaybe.size(), kMaybe) == 0 ? why : kMaybe + why);
}

namespace {

// Maps a store status to the counter's outcome: kOk becomes kDone, while kPartial and kUnknown
// keep their own outcomes. Any other code counts as kFailed.
NodeCounters::Outcome store_outcome(const StoreOutcome& o) {
  switch (o.status.code()) {
    case Status::kOk: return NodeCounters::Outcome::kDone;
    case Status::kPartial: return NodeCounters::Outcome::kPartial;
    case Status::kUnknown: return NodeCounters::Outcome::kUnknown;
    default: return NodeCounters::Outcome::kFailed;
  }
}

}  // namespace

// Times the runner's get on the steady clock, including the whole call. The outcome is recorded as
// kFailed when the status is not ok, as kFound when a value came back, and as kAbsent when the get
// succeeded but found nothing. Only the failed case also raises the failed-operations counter.
GetOutcome ChordNode::getValue(const std::string& key, const Budget& budget, bool backStep) {
  const auto start = std::chrono::steady_clock::now();
  GetOutcome outcome = parts.runner->get(key, budget, backStep);
  if (!outcome.status.ok()) counters.countFailedOperation();
  counters.countOutcome(NodeCounters::Op::kGet,
                        !outcome.status.ok() ? NodeCounters::Outcome::kFailed
                        : outcome.value          ? NodeCounters::Outcome::kFound
                                                 : NodeCounters::Outcome::kAbsent,
                        std::chrono::steady_clock::now() - start);
  return outcome;
}

// Puts through the runner with a timer around the call. The failed-operations counter rises
// whenever done() is false. The per-op counter still tells partial and unknown outcomes apart
// through store_outcome.
StoreOutcome ChordNode::putValue(const std::string& key, const std::string& value, const Budget& budget,
                                 bool backStep, std::optional<STORE::Version> version) {
  const auto start = std::chrono::steady_clock::now();
  StoreOutcome outcome = parts.runner->put(key, value, budget, backStep, version);
  if (!outcome.done()) counters.countFailedOperation();
  counters.countOutcome(NodeCounters::Op::kPut, store_outcome(outcome), std::chrono::steady_clock::now() - start);
  return outcome;
}

// Counts the same way as putValue, under kRemove.
StoreOutcome ChordNode::removeValue(const std::string& key, const Budget& budget, bool backStep,
                                    std::optional<STORE::Version> version) {
  const auto start = std::chrono::steady_clock::now();
  StoreOutcome outcome = parts.runner->remove(key, budget, backStep, version);
  if (!outcome.done()) counters.countFailedOperation();
  counters.countOutcome(NodeCounters::Op::kRemove, store_outcome(outcome), std::chrono::steady_clock::now() - start);
  return outcome;
}

// Runs the put with the default operation budget. It reports only an outcome that is neither done
// nor already marked reported, so a problem already reported below is not reported a second time.
void ChordNode::put(std::string key, std::string value) {
  StoreOutcome outcome = putValue(key, value, Budget::forOperation());
  if (!outcome.done() && !outcome.reported) {
    NIMBRET::UTILS::report_problem(outcome.status.message(), "put of " + key + " failed: " + outcome.status.message());
  }
}

// Returns the text "null" both when the key has no value and when the get failed. Only a failure
// is reported.
std::string ChordNode::get(std::string key) {
  GetOutcome outcome = getValue(key, Budget::forOperation());
  if (!outcome.status.ok()) {
    NIMBRET::UTILS::report_problem(outcome.status.message(), "get of " + key + " failed: " + outcome.status.message());
  }
  return outcome.value.value_or("null");
}

// Works like put: it uses the default budget and reports only a failure that is not done and not
// yet reported.
void ChordNode::removekey(std::string key) {
  StoreOutcome outcome = removeValue(key, Budget::forOperation());
  if (!outcome.done() && !outcome.reported) {
    NIMBRET::UTILS::report_problem(outcome.status.message(), "remove of " + key + " failed: " + outcome.status.message());
  }
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
