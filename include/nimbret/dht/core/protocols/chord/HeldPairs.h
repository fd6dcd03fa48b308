// The pairs a node holds, as its operations see them: a write or removal
// here goes to the copies on the holders too (when the node is responsible
// for the key) or is marked for the hand-over (when it is not); a read of
// a key the node is responsible for also consults its copies, the holders
// while its range is not yet compared with them, and its successor during
// the grace after a join, so a pair on its way is not answered "absent".
//
// Thread safety: every member from any thread (the stores lock themselves).
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_HELDPAIRS_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_HELDPAIRS_H

#include <optional>
#include <string>
#include <vector>

#include "nimbret/dht/core/protocols/chord/Budget.h"
#include "nimbret/dht/core/store/FileStore.h"
#include "nimbret/dht/core/protocols/chord/NodeParts.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class ChordNode;
struct StoreOutcome;

class HeldPairs {
 public:
  HeldPairs(ChordNode& node, NodeParts& parts);

  // Stores a pair here; the problem when it could not. `version`: a copy
  // another node handed on (see FileStore).
  StoreOutcome write(const std::string& key, const std::string& value,
                     std::optional<STORE::Version> version = std::nullopt,
                     const Budget& budget = Budget::forOperation());
  StoreOutcome remove(const std::string& key, const Budget& budget = Budget::forOperation(),
                      std::optional<STORE::Version> version = std::nullopt);
  // The value of a key the node holds, looked for as said above.
  std::optional<std::string> find(const std::string& key, const Budget& budget);
  // The value in this node's own file, whoever is responsible for it.
  std::optional<std::string> read(const std::string& key) const;
  // Every key held: pairs and tombstones.
  std::vector<std::string> names() const;

 private:
  // The successor's own value of `key`, asked while keys may still be on
  // their way from it after a join; nothing when it holds none or is silent.
  std::optional<std::string> successorValue(const std::string& key, const Budget& budget);
  // The newest version of `key` (a pair or a tombstone) that may still
  // reach this node's own store from elsewhere: a copy kept here and not
  // promoted yet, the holders' while the range is not compared with them,
  // the successor's during the grace after a join. A new write or removal
  // here goes above it.
  std::optional<STORE::Entry> newestElsewhere(const std::string& key, const Budget& budget);
  // Sets off a walk of the keys when `key`, just written or removed as
  // this node's, is no longer this node's.
  void handOnIfNoLongerMine(const std::string& key);

  ChordNode& node_;
  NodeParts& parts_;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_HELDPAIRS_H
