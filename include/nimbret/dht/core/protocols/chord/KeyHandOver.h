// The hand-over of pairs a node holds but is no longer responsible for:
// to its predecessor when one joined before it (walked when the schedule
// says so), and every pair to its successor when it leaves the ring.
//
// Unlike a naive hand-over, a file is removed only when its pair surely
// reached another peer's store: the peer said it is stored, and this node
// did not write the same key meanwhile. Anything else (no answer, the
// repair left us alone, the pair came back here, the peer's server refused
// the request) keeps the file for a later walk.
//
// Thread safety: predecessorChanged() and strayStored() from any thread;
// tend() on the maintenance thread; leave() once, after it stopped.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_KEYHANDOVER_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_KEYHANDOVER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/dht/core/protocols/chord/Budget.h"
#include "nimbret/dht/core/protocols/chord/HandOverSchedule.h"
#include "nimbret/dht/core/protocols/chord/NodeParts.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class ChordNode;

class KeyHandOver {
 public:
  using NodePtr = std::shared_ptr<NODE::Node>;
  KeyHandOver(ChordNode& node, NodeParts& parts);

  // The node took another predecessor: its keys are walked next round.
  void predecessorChanged() { schedule_.predecessorChanged(); }
  // A pair of another node's range was stored here (a request that came
  // while the ring changed): it is handed on at the next walk.
  void strayStored() { schedule_.strayStored(); }
  // Walks the pairs that belong to the predecessor, when due.
  void tend();
  // Hands every pair to the successor (the node leaves the ring).
  void leave();

 private:
  enum class Result { kMoved, kKept, kKeptForGood };
  // Sends one pair (or tombstone) to `destination`.
  Result one(const std::string& name, const NodePtr& destination, const Budget& budget);
  // Hands over every pair of `names` for which `leaves` says so, several at
  // once (one at a time, a lost packet costs a second and a walk of
  // thousands of pairs would take minutes). True when one was kept. A walk
  // made while `leaving` is not cut short by the stop signal.
  bool walk(const std::vector<std::string>& names, const std::function<NodePtr()>& destination,
            const std::function<bool(const std::string&)>& leaves, bool leaving);

  ChordNode& node_;
  NodeParts& parts_;
  HandOverSchedule schedule_;  // when the keys of another range are walked next
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_KEYHANDOVER_H
