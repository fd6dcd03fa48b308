// What the comparisons of a node's copies found, per holder: the range of
// keys last compared with it, and when a comparison last found every copy
// there as here. Whether the node's whole range has been compared with
// every holder since the range last changed tells whether the node's own
// pairs are the last word (see CopyComparison).
//
// Thread safety: every member may be called from any thread; one lock.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYCHECKS_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYCHECKS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "nimbret/dht/core/node/Node.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class CopyChecks {
 public:
  using Clock = std::chrono::steady_clock;
  // Every holder is compared once in this period, in turn.
  static constexpr std::chrono::seconds kPeriod{10};

  // The holder to compare the range after `from` with now, if one is due:
  // at once while a holder has not been compared since the range last
  // changed, then one every kPeriod / holders, in turn; null when none is.
  std::shared_ptr<NODE::Node> due(const std::vector<std::shared_ptr<NODE::Node>>& holders, uint32_t from,
                                  Clock::time_point now);
  // The range that starts after `from` was compared with `holder`, and any
  // difference repaired.
  void checked(uint32_t holder, uint32_t from);
  // That comparison found every copy the same, at `at` (real-time ns).
  void matched(uint32_t holder, uint32_t from, int64_t at);
  // Whether every one of `holders` was compared for the range after `from`.
  bool settled(const std::vector<std::shared_ptr<NODE::Node>>& holders, uint32_t from) const;
  // When `holder` last matched for the range after `from`; 0 when never.
  int64_t matchedAt(uint32_t holder, uint32_t from) const;
  // Forgets every comparison: the node was stopped for a while, and what it
  // holds may have been overtaken meanwhile.
  void reset();

 private:
  struct State {
    uint32_t from = 0;
    bool checked = false;
    int64_t matchedAt = 0;
  };
  mutable std::mutex mutex_;  // guards states_, cursor_, next_
  std::map<uint32_t, State> states_;  // by holder identifier
  std::size_t cursor_ = 0;            // the holder compared next, modulo their number
  Clock::time_point next_{};          // when the next one is due once all were compared
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYCHECKS_H
