// The copy work a node does a slice of in each maintenance round: the
// copies it keeps, looked at when its predecessor changed (or every
// kSweep) for those of keys it is now responsible for; and its own pairs,
// copied to new holders and dropped from former ones when its holders
// changed. Queues of keys, so a round takes up only a slice of them.
//
// Thread safety: the maintenance thread's alone.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYWORK_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYWORK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nimbret/dht/core/node/Node.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class CopyWork {
 public:
  using Clock = std::chrono::steady_clock;
  using NodePtr = std::shared_ptr<NODE::Node>;
  static constexpr std::chrono::seconds kSweep{10};

  // Whether the copies kept here are to be looked at anew: the last look
  // is done and the predecessor changed or kSweep passed.
  bool promotionDue(int predecessor, Clock::time_point now) const;
  void startPromotion(int predecessor, Clock::time_point now, std::vector<std::string> keys);
  // The next key to look at; null when none is left.
  const std::string* nextToPromote();

  // Whether the pairs are to be copied anew: the last copying is done and
  // the holders are not those it copied to.
  bool holdersChanged(const std::vector<NodePtr>& holders) const;
  // Copies `keys` to the holders that are new, and drops them from the
  // ones that no longer are.
  void startCopying(const std::vector<NodePtr>& holders, std::vector<std::string> keys);
  const std::string* nextToCopy();
  const std::vector<NodePtr>& copyTo() const { return copyTo_; }
  const std::vector<NodePtr>& dropFrom() const { return dropFrom_; }

 private:
  int promotedFor_ = -1;  // the predecessor of the last look
  Clock::time_point nextSweep_{};
  std::vector<std::string> promoteQueue_;
  std::size_t promoteAt_ = 0;
  std::vector<NodePtr> holders_;  // the holders the pairs were last copied to
  std::vector<std::string> copyQueue_;
  std::size_t copyAt_ = 0;
  std::vector<NodePtr> copyTo_;
  std::vector<NodePtr> dropFrom_;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYWORK_H
