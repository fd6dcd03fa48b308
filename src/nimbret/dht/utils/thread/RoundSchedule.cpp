/*
 * Sets the pause after each maintenance round: a change calls wake, a few unchanged rounds keep
 * the busy pause, then each quiet round doubles it up to kIdlePause.
 */
#include "nimbret/dht/utils/thread/RoundSchedule.h"

#include <algorithm>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

std::chrono::milliseconds RoundSchedule::afterRound(bool changed) {
  if (changed) {
    wake();
    return pause_;
  }
  if (busyLeft_ > 0) {
    --busyLeft_;
    return pause_;
  }
  ++quietRounds_;
  pause_ = std::min(kIdlePause, pause_ * 2);
  return pause_;
}

void RoundSchedule::afterExplore(bool learned, bool walkDone) {
  walkLearned_ = walkLearned_ || learned;
  if (learned) {
    exploreEvery_ = kLearningEvery;
  } else if (exploreEvery_ < kExploreEvery) {
    exploreEvery_ = kExploreEvery;
  }
  if (!walkDone) return;
  // A finished walk that learned nothing doubles the exploring interval, up to kMaxExploreEvery.
  if (!walkLearned_) exploreEvery_ = std::min(kMaxExploreEvery, exploreEvery_ * 2);
  walkLearned_ = false;
}

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
