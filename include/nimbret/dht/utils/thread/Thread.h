// One POSIX thread: a subclass overrides run(), start() launches it, kill()
// cancels it. usleep() is a timed pause that is also a cancellation point,
// so a worker that pauses between rounds stops within one pause.
//
// start(), kill() and join() are called from the owner's thread; run() and
// usleep() from the worker. The object must outlive its thread: an owner
// that destroys a worker after kill() joins it first.
#ifndef NIMBRET_DHT_UTILS_THREAD_THREAD_H
#define NIMBRET_DHT_UTILS_THREAD_THREAD_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "nimbret/dht/utils/thread/Exception.h"

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

// Blocks the calling thread for `micro` milliseconds (the name is historic).
void micro_sleep(int micro);
// Blocks the calling thread for `sec` seconds.
void sec_sleep(int sec);

class Thread {
 public:
  Thread();
  // Virtual, so a worker can be owned through a base pointer. Neither stops
  // nor waits for the thread.
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  virtual void run() {}

  void start();
  void join();
  void kill();

  // Pauses `micros` microseconds; returns the wait's result (ETIMEDOUT after
  // a full pause) or -1 when the pause could not begin.
  int32_t usleep(int32_t micros);
  void sleep(int sec);

  // wait() blocks until another thread calls notify().
  void wait();
  void notify();

  bool isDone() const { return done.load(); }
  pthread_t getThreadID() const { return theThread; }
  int32_t getPid() const { return thePid.load(); }

 private:
  static void* _run(void* arg);

  pthread_t theThread;
  pthread_attr_t tattr;
  pthread_mutex_t mutex;
  pthread_cond_t cancel_cond;   // never signalled: a pause ends by time or cancellation
  pthread_mutex_t sleep_mutex;  // held around the timed wait of usleep
  pthread_cond_t notify_cond;
  pthread_mutex_t wait_mutex;   // guards notify_generation
  unsigned long notify_generation = 0;
  std::atomic<bool> done;
  std::atomic<int32_t> thePid;
};

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_THREAD_THREAD_H
