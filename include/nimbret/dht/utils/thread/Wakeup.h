// A wake-up call for a thread that waits with poll: any thread may ring it,
// the waiting thread sees its descriptor readable and takes the call, and
// calls made meanwhile are one call.
#ifndef NIMBRET_DHT_UTILS_THREAD_WAKEUP_H
#define NIMBRET_DHT_UTILS_THREAD_WAKEUP_H

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Safe to call from any thread.
  void ring();
  // True when a call was waiting; clears it.
  bool take();
  // The descriptor to watch for POLLIN; -1 if none could be made.
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_THREAD_WAKEUP_H
