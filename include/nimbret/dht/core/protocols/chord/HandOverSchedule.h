// When the node walks its keys to hand on those of another range: after its
// predecessor changed (a notification, a stabilisation that learned one, a
// repair), after a pair of another range was stored here (or one written
// as this node's was no longer so once in place), and again
// kRetry after a walk that had to keep some.
//
// Thread safety: the triggers may be pulled from any thread; due() and
// walked() are the maintenance thread's. No lock: each field is atomic, and
// a trigger pulled while due() runs is kept for the next round.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_HANDOVERSCHEDULE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_HANDOVERSCHEDULE_H

#include <atomic>
#include <chrono>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class HandOverSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRetry{2};

  void predecessorChanged() { changed_ = true; }
  void strayStored() { stray_ = true; }
  // Whether a walk is due now, the predecessor being `predecessor`; when
  // it is, the triggers are taken.
  bool due(int predecessor, Clock::time_point now);
  // A walk ended; `kept`: keys of another range stayed here.
  void walked(bool kept, Clock::time_point now);

 private:
  std::atomic<bool> changed_{false};
  std::atomic<bool> stray_{false};     // a pair of another range was stored here
  std::atomic<bool> pending_{false};   // the last walk kept some
  std::atomic<int> lastPredecessor_{-1};  // the predecessor of the last walk
  std::atomic<Clock::rep> retryAt_{0};
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_HANDOVERSCHEDULE_H
