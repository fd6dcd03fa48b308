// The comparison of a node's pairs with the copies its holders keep: one
// holder at a time, when due (CopyChecks), the holder sums up its copies
// of the node's range in 16 slices of identifiers (a count and a hash of
// keys and versions each, /digest); only slices that differ are listed key
// by key (/copies), and a key newer there is fetched (/getcopy). The newer
// version wins both ways. Tombstones every holder has are dropped after a
// grace period, and the version below which they were is kept on disk
// (RemovedHorizon), so an old copy does not bring a removed key back.
//
// Thread safety: check() runs on the maintenance thread only; every other
// member may be called from any thread (the parts it keeps lock themselves
// or are atomics). It never holds a lock across a request to a peer.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYCOMPARISON_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYCOMPARISON_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nimbret/dht/core/protocols/chord/Budget.h"
#include "nimbret/dht/core/protocols/chord/CopyChecks.h"
#include "nimbret/dht/core/protocols/chord/CopyGaps.h"
#include "nimbret/dht/core/protocols/chord/RemovedHorizon.h"
#include "nimbret/dht/core/store/FileStore.h"
#include "nimbret/dht/core/protocols/chord/NodeParts.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class ChordNode;
using NodePtr = std::shared_ptr<NODE::Node>;

class CopyComparison {
 public:
  struct SliceSum {
    uint64_t count = 0;
    uint64_t hash = 0;
  };
  static constexpr std::size_t kSlices = 16;

  // `store`: the node's own pairs. `horizonFile`: where the removal
  // horizon is kept.
  CopyComparison(ChordNode& node, NodeParts& parts, STORE::FileStore& store, const std::string& horizonFile);

  // The slice sums of the keys of `area` in (from, to]; the keys themselves
  // in `*inRange` when given. What /digest and /copies answer with.
  std::vector<SliceSum> digest(STORE::FileStore& area, uint32_t from, uint32_t to,
                               std::vector<STORE::FileStore::Listed>* inRange = nullptr) const;
  static std::string digestText(const std::vector<SliceSum>& sums);

  // One comparison with one holder when one is due: at once after a start
  // or a change of the range, then one holder every CopyChecks::kPeriod /
  // holders. Maintenance thread only.
  void check();
  // Whether the node's range has been compared with every holder since it
  // last changed: until then its own pairs are not the last word.
  bool settled() const;
  // The newest version of `key` the node and its holders have; a newer
  // one of the holders' is taken into the node's store too.
  std::optional<STORE::Entry> newestWithHolders(const std::string& key, std::optional<STORE::Entry> here,
                                                const Budget& budget);
  // A holder's answer to /getcopy; nothing when it holds neither.
  static std::optional<STORE::Entry> readCopy(const std::string& reply);
  // The node did not run for a while: every holder is compared again.
  void restart() { checks_.reset(); }
  // A copy (or removal) of `key` did not reach `holder`.
  void missed(uint32_t holder, const std::string& key) { gaps_.missed(holder, key); }
  // The copies a write missed that are due to be sent again (CopyGaps),
  // and the news that one was taken.
  std::vector<CopyGaps::Due> dueAgain(std::size_t most) { return gaps_.due(CopyGaps::Clock::now(), most); }
  void sentAgain(const CopyGaps::Due& copy) { gaps_.sent(copy); }
  // The node's pairs with fewer copies than wanted, as far as it knows.
  uint64_t lackingPairs() const { return gaps_.pairs(); }

 private:
  bool checkOn(const NodePtr& holder, uint32_t from, uint32_t to, const Budget& budget);
  bool compareOn(const NodePtr& holder, uint32_t from, uint32_t to, const Budget& budget,
                 std::set<std::string>& lacking);
  // Mends one slice both ways; the pairs the holder still lacks go into
  // `lacking`.
  bool reconcileSlice(const NodePtr& holder, uint32_t from, uint32_t to,
                      const std::vector<STORE::FileStore::Listed>& ours, const Budget& budget,
                      std::set<std::string>& lacking);
  void dropOldTombstones(const std::vector<NodePtr>& holders);

  // Tombstones are kept at least this long, and a holder's listing is
  // read up to this many keys.
  static constexpr int64_t kTombstoneGraceNs = 10LL * 60 * 1000000000;
  static constexpr std::size_t kMaxListedCopies = 100000;

  ChordNode& node_;
  NodeParts& parts_;
  STORE::FileStore& store_;
  CopyChecks checks_;
  CopyGaps gaps_;  // the node's pairs a holder is known to lack
  RemovedHorizon horizon_;  // tombstones dropped so far were all of versions up to this
  std::atomic<uint64_t> repairsSent_{0};   // copies sent to holders that lacked them
  std::atomic<uint64_t> repairsTaken_{0};  // newer copies taken from holders
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYCOMPARISON_H
