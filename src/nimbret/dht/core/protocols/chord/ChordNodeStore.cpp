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
#include "nimbret/dht/core/protocols/chord/HeldPairs.h"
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

// Writes straight into this node's held pairs, without routing to the key's owner. Only a failed
// write is reported.
void ChordNode::saveData(std::string filename, std::string value) {
  StoreOutcome outcome = parts.held->write(filename, value);
  if (!outcome.done()) {
    NIMBRET::UTILS::report_problem(outcome.status.message(), "put of " + filename + " failed: " + outcome.status.message());
  }
}

// Reads only this node's held pairs and returns "null" when the file is absent.
std::string ChordNode::openData(std::string filename) {
  std::optional<std::string> value = parts.held->read(filename);
  return value ? *value : "null";
}

// Runs the base step first. When that step returns true, the hand-over is told the predecessor
// changed before the search explores within the maintenance budget and the pairs are tended. The
// base step's result is passed back unchanged.
bool ChordNode::stabilize() {
  const bool learned = AbstractChord::stabilize();
  if (learned) parts.handOver->predecessorChanged();
  search.explore(maintenanceBudget());
  maintainer->tendPairs();
  return learned;
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
