/*
 * Records whether a join is running and when the last successful one ended. `wait` blocks until
 * the join ends or the deadline passes. `inGrace` is true during kGrace after a successful join,
 * and `joinedAt_` is 0 until one succeeds.
 */
#include "nimbret/dht/core/protocols/chord/JoinGate.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

void JoinGate::finish(bool joined) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    joining_ = false;
  }
  // Stored before the waiters are woken, so a woken caller already sees the new join time.
  if (joined) joinedAt_ = Clock::now().time_since_epoch().count();
  ended_.notify_all();
}

bool JoinGate::wait(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false if the deadline passes while the join is still running.
  return ended_.wait_until(lock, deadline, [this] { return !joining_; });
}

bool JoinGate::joining() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return joining_;
}

bool JoinGate::inGrace() const {
  const auto at = joinedAt_.load();
  return at != 0 && Clock::now().time_since_epoch() - Clock::duration(at) < kGrace;
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
