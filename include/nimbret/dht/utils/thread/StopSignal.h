// A one-way signal that something is stopping: an eventfd that becomes
// readable for good once raised, so every poll-based wait that watches it
// (the maintenance pause, an exchange with a peer) ends at once, with no
// thread cancellation.
#ifndef NIMBRET_DHT_UTILS_THREAD_STOPSIGNAL_H
#define NIMBRET_DHT_UTILS_THREAD_STOPSIGNAL_H

#include <atomic>
#include <chrono>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Safe to call from any thread, any number of times.
  void raise();
  bool raised() const { return raised_.load(); }
  // The descriptor to watch for POLLIN; -1 if none could be made (then
  // waits end only by time, and raised() still tells).
  int fd() const { return fd_; }
  // Waits `d`, or less once raised; true when the whole wait passed.
  bool sleepFor(std::chrono::milliseconds d) const;

 private:
  int fd_;
  std::atomic<bool> raised_{false};
};

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_THREAD_STOPSIGNAL_H
