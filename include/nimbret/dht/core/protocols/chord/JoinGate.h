// Whether the node is still joining its ring, and for how long after a
// join keys of its range may still be on their way from the successor.
// Operations wait at the gate (within their budget) while a join runs, so
// a put made during a join lands in the ring the node is joining.
//
// Thread safety: every member may be called from any thread; one lock.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_JOINGATE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_JOINGATE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class JoinGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Keys of a new node's range reach it from the successor over its next
  // rounds; a node that holds many takes a while to hand them all over.
  static constexpr std::chrono::seconds kGrace{30};

  // Shut while `joining`: the node was started to join a ring.
  explicit JoinGate(bool joining = false) : joining_(joining) {}

  // The join ended; `joined`: into a ring of other nodes. Opens the gate.
  void finish(bool joined);
  // Waits until the gate is open, at most until `deadline`; false when it
  // is still shut then.
  bool wait(Clock::time_point deadline) const;
  bool joining() const;
  // Within kGrace of a join that reached other nodes.
  bool inGrace() const;

 private:
  mutable std::mutex mutex_;  // guards joining_
  mutable std::condition_variable ended_;
  bool joining_;
  std::atomic<Clock::rep> joinedAt_{0};  // 0: never joined a ring
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_JOINGATE_H
