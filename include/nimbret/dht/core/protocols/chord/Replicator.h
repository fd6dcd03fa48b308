// A node's copies: the pairs it is responsible for are copied to its next
// replicas - 1 successors (its holders) with every write, again when the
// holders change, and the copies it keeps of the range of a node before it
// are promoted when that range becomes its own (the node crashed or left).
// Removals travel as tombstones. A copy a write missed is sent again a few
// times in the next seconds; copies that were lost, refused or overtaken
// come back through the comparison of copies (CopyComparison).
//
// Thread safety: withCopies(), holders() and send() from any thread;
// tend() on the maintenance thread only (it owns the work queues).
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_REPLICATOR_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_REPLICATOR_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nimbret/dht/core/protocols/chord/Budget.h"
#include "nimbret/dht/core/protocols/chord/CopyWork.h"
#include "nimbret/dht/core/store/FileStore.h"
#include "nimbret/dht/core/protocols/chord/NodeParts.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class ChordNode;
struct StoreOutcome;

class Replicator {
 public:
  using NodePtr = std::shared_ptr<NODE::Node>;
  Replicator(ChordNode& node, NodeParts& parts);

  // The successors that should hold copies of the node's pairs.
  std::vector<NodePtr> holders() const;
  // A write (code REPLICA, with `value`) or removal (UNREPLICA) carried out
  // on the responsible node, sent to every holder at once: when a holder
  // keeps a newer version of the key, this one is stamped again above it
  // (when `stamped`: it is a new write) and sent again, so the write just
  // acknowledged is the newest everywhere.
  //
  // What became of the copies of one write or removal.
  struct Copies {
    int held = 1;      // nodes that hold it now, this one included
    int holders = 0;   // nodes that should hold a copy
    std::string problem;  // why one that answered did not take it
    std::optional<STORE::Version> newer;  // the newest version a holder kept instead
    std::vector<NodePtr> storedOn;        // the holders that took it
  };
  // `sent`: the copies, when they went out already (copyWrite).
  StoreOutcome withCopies(int code, const std::string& key, const std::string* value, STORE::StoreResult stored,
                          bool stamped, const Budget& budget, std::optional<Copies> sent = std::nullopt);
  // Sends the copies of a write at `version` to every holder at once (a
  // put sends them while this node's own flush of the write runs).
  Copies copyWrite(const std::string& key, const std::string& value, STORE::Version version, const Budget& budget);
  // The write whose copies were `sent` failed on this node after all: the
  // holders that took it drop their copy, so that the refused write does
  // not come back from them.
  void withdraw(const std::string& key, const Copies& sent, const Budget& budget);
  // Sends `key` as the node holds it (a value or a tombstone) to `holder`;
  // whether the holder now has it (or a newer one).
  bool send(const NodePtr& holder, const std::string& key, const STORE::Entry& e, const Budget& budget);
  // Maintenance: promotes the copies of pairs the node is now responsible
  // for and copies its pairs to successors that became holders while
  // former holders drop theirs, and sends again the copies writes missed;
  // a slice of at most kSlice each round.
  void tend();

 private:
  // Sends REPLICA (with the pair) or UNREPLICA (a removal) of `key` at
  // `version` to each holder. A holder that does not answer, or does not
  // know the endpoint (a status line), is passed over.
  Copies replicate(int code, const std::string& key, const std::string* value, STORE::Version version,
                   const Budget& budget);

  // Sends again, to the holders in `current`, the copies of the node's
  // keys (`mine`) that writes missed and that are due (CopyGaps), until
  // `sliceEnd`.
  void resendMissed(const std::vector<NodePtr>& current, const std::function<bool(const std::string&)>& mine,
                    std::chrono::steady_clock::time_point sliceEnd);

  static constexpr std::chrono::milliseconds kSlice{200};
  static constexpr std::size_t kMaxResends = 64;  // a round
  static constexpr std::chrono::milliseconds kResendLimit{1000};  // for one copy sent again

  ChordNode& node_;
  NodeParts& parts_;
  CopyWork work_;  // maintenance thread only: what tend() does a slice of each round
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_REPLICATOR_H
