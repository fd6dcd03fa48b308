// ChordNode's file operations (over its FileStore) and its own
// stabilisation step.
#include "nimbret/dht/core/protocols/chord/ChordNode.h"

#include <algorithm>
#include <future>
#include <limits>
#include <iostream>
#include <system_error>
#include <thread>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/KeyHandOver.h"
#include "nimbret/dht/core/protocols/chord/Maintenance.h"
#include "nimbret/dht/core/protocols/chord/OperationRunner.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/dht/core/protocols/chord/Replicator.h"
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
    handOver->strayStored();
    return {};
  }
  return replicator->withCopies(REPLICA, key, &value, r, !version, budget);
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
      return replicator->withCopies(UNREPLICA, key, nullptr, r, true, budget);
    }
  }
  STORE::StoreResult r = store->remove(key, version);
  if (r.keptNewer) return {};
  // The removal travels to the holders as a tombstone.
  if (r.ok() && ownership(getIntSHA1(key)) == Ownership::kMine) return replicator->withCopies(UNREPLICA, key, nullptr, r, !version, budget);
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

bool ChordNode::stabilize() {
  const bool learned = AbstractChord::stabilize();
  if (learned) handOver->predecessorChanged();
  search.explore(maintenanceBudget());
  maintainer->tendPairs();
  return learned;
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
