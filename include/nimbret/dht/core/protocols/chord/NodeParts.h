// The parts of a node that its other parts work with, owned by the node
// (ChordNode) and handed to each part when the node makes it. Every one is
// made in the node's constructor, before any thread runs, and lives as long
// as the node; a part reaches another part only through these, and the node
// only through its public face.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODEPARTS_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODEPARTS_H

#include <chrono>
#include <memory>

#include "nimbret/dht/core/protocols/chord/JoinGate.h"
#include "nimbret/dht/core/store/FileStore.h"
#include "nimbret/dht/utils/thread/StopSignal.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class CopyComparison;
class HeldPairs;
class KeyHandOver;
class OperationRunner;
class Replicator;

struct NodeParts {
  // Both defined where the parts are complete types (ChordNode.cpp).
  explicit NodeParts(bool willJoin);
  ~NodeParts();
  NodeParts(const NodeParts&) = delete;
  NodeParts& operator=(const NodeParts&) = delete;

  UTILS::THREAD::StopSignal stopSignal;  // raised when the node leaves or is destroyed
  JoinGate joinGate;                     // shut while a join runs
  const std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();

  std::unique_ptr<STORE::FileStore> store;         // the pairs this node holds
  std::unique_ptr<STORE::FileStore> replicaStore;  // copies kept for the nodes before it
  int replicaCount = 3;                            // nodes that should hold each pair, this one included

  std::unique_ptr<OperationRunner> runner;         // carries out put, get and remove
  std::unique_ptr<HeldPairs> held;                 // the pairs held, as operations see them
  std::unique_ptr<Replicator> replicator;          // copies the node's pairs to its holders
  std::unique_ptr<KeyHandOver> handOver;           // hands pairs of another range to their node
  std::unique_ptr<CopyComparison> comparison;      // compares the node's pairs with the holders' copies
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODEPARTS_H
