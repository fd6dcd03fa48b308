#include "nimbret/dht/core/protocols/chord/HandOverSchedule.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

bool HandOverSchedule::due(int predecessor, Clock::time_point now) {
  // Taken, not read then cleared: a trigger pulled in between stays set.
  const bool changed = changed_.exchange(false);
  const bool stray = stray_.exchange(false);
  const bool retryDue = pending_ && now.time_since_epoch().count() >= retryAt_;
  if (!changed && !retryDue && !stray && predecessor == lastPredecessor_) return false;
  lastPredecessor_ = predecessor;
  return true;
}

void HandOverSchedule::walked(bool kept, Clock::time_point now) {
  pending_ = kept;
  retryAt_ = (now + kRetry).time_since_epoch().count();
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
