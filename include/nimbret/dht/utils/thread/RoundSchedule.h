// When the maintenance thread runs its next round: every timed step of the
// ring's upkeep is read off here.
//
// A ring that changes is tended every 250 ms (the design's pause between
// rounds); a ring that stays as it is costs little:
// - after a round that changed something (a pointer, the successor list, a
//   finger), or a wake-up (a notification, a pointer set by a peer, a peer
//   found silent), rounds follow each other at the busy pause for
//   kBusyRounds rounds;
// - then every round that changes nothing doubles the pause, up to
//   kIdlePause: a settled ring sends one stabilisation request per node
//   per kIdlePause, and a crashed successor is noticed within it;
// - a quiet round asks a known peer for its successor list (to learn the
//   ring; the questions walk round it, see RingSearch::explore):
//   kLearningEvery rounds after a question that taught the node a peer it
//   did not know, kExploreEvery rounds after one that did not, and after a
//   whole walk round the ring that taught nothing twice as far apart as
//   before, up to kMaxExploreEvery rounds;
// - the predecessor is asked whether it still answers only when it has not
//   asked this node anything within kPredecessorQuiet (it does every round).
#ifndef NIMBRET_DHT_UTILS_THREAD_ROUNDSCHEDULE_H
#define NIMBRET_DHT_UTILS_THREAD_ROUNDSCHEDULE_H

#include <chrono>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

class RoundSchedule {
 public:
  static constexpr int kBusyRounds = 4;
  static constexpr std::chrono::milliseconds kIdlePause{600};
  static constexpr int kLearningEvery = 4;
  static constexpr int kExploreEvery = 8;
  static constexpr int kMaxExploreEvery = 64;
  // A predecessor asks us every one of its rounds; after this long without
  // a word from it, it is asked whether it still answers.
  static constexpr std::chrono::milliseconds kPredecessorQuiet{2 * kIdlePause + std::chrono::milliseconds(500)};

  // `busyPause`: the pause between rounds while the ring changes.
  explicit RoundSchedule(std::chrono::milliseconds busyPause) : busyPause_(busyPause), pause_(busyPause) {}

  // After a round; `changed` says whether it changed anything. The pause
  // before the next round.
  std::chrono::milliseconds afterRound(bool changed);
  // Something happened that the next round should see at once.
  void wake() { busyLeft_ = kBusyRounds; pause_ = busyPause_; }
  // Whether the ring has stayed as it is for a while (rounds are spaced out).
  bool quiet() const { return busyLeft_ == 0; }
  // Whether this round should ask a peer for more peers.
  bool exploreNow() const { return !quiet() || quietRounds_ % exploreEvery_ == 0; }
  // After a round that asked: whether the answer taught the node a peer,
  // and whether the walk has come round to this node again.
  void afterExplore(bool learned, bool walkDone);
  std::chrono::milliseconds pause() const { return pause_; }

 private:
  const std::chrono::milliseconds busyPause_;
  std::chrono::milliseconds pause_;
  int busyLeft_ = kBusyRounds;
  long quietRounds_ = 0;
  int exploreEvery_ = kLearningEvery;
  bool walkLearned_ = false;
};

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_THREAD_ROUNDSCHEDULE_H
