/*
 * Wraps a POSIX thread: start creates it on _run, which records the process id, honours a pending
 * cancel and calls run, while kill cancels it and join waits for it. A separate mutex and
 * condition pair gives wait and notify a generation counter. usleep waits on a condition variable
 * that nothing signals, so it sleeps until the deadline while remaining a cancellation point.
 */
#include "nimbret/dht/utils/thread/Thread.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

namespace {

constexpr long kNanosPerSecond = 1000000000L;

// Unlocks on scope exit, also when cancellation unwinds the worker's stack
// out of a wait (the wait re-acquires the mutex before unwinding).
class MutexRelease {
 public:
  explicit MutexRelease(pthread_mutex_t* m) : m_(m) {}
  ~MutexRelease() { pthread_mutex_unlock(m_); }
  MutexRelease(const MutexRelease&) = delete;
  MutexRelease& operator=(const MutexRelease&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Orders timespec values; both are expected normalized, with nsec in [0, 1e9).
bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

void micro_sleep(int micro) {
  if (micro <= 0) return;
  timespec left{micro / 1000, static_cast<long>(micro % 1000) * 1000000L};
  // nanosleep writes the time still left into left, so a signal resumes the sleep rather than
  // restarting it.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void sec_sleep(int sec) {
  if (sec > 0) ::sleep(static_cast<unsigned>(sec));
}

Thread::Thread() : theThread(0), done(false), thePid(0) {
  pthread_mutex_init(&mutex, nullptr);
  pthread_mutex_init(&wait_mutex, nullptr);
  pthread_cond_init(&notify_cond, nullptr);
  pthread_mutex_init(&sleep_mutex, nullptr);
  pthread_cond_init(&cancel_cond, nullptr);
  if (pthread_attr_init(&tattr) != 0) throw new Exception("could not initialize the pthread attr");
}

Thread::~Thread() {
  pthread_attr_destroy(&tattr);
  pthread_mutex_destroy(&mutex);
  pthread_mutex_destroy(&wait_mutex);
  pthread_cond_destroy(&notify_cond);
  pthread_mutex_destroy(&sleep_mutex);
  pthread_cond_destroy(&cancel_cond);
}

void Thread::start() {
  // Seeded with the caller's identifier, not the new thread's.
  std::srand(static_cast<unsigned>(pthread_self()));
  int rc = pthread_create(&theThread, &tattr, &Thread::_run, this);
  if (rc != 0) {
    theThread = 0;
    std::cout << "unable to create Thread : " << std::strerror(rc) << std::endl;
    throw new Exception("Unable to create Thread");
  }
}

void* Thread::_run(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  self->thePid = static_cast<int32_t>(getpid());
  // A kill that arrived before the thread ran stops it here, before run; done is set only when run
  // returns.
  pthread_testcancel();
  self->run();
  self->done = true;
  return nullptr;
}

void Thread::join() {
  if (pthread_join(theThread, nullptr) != 0) throw new Exception("Unable to join Thread");
}

void Thread::kill() {
  done = true;
  if (theThread != 0 && pthread_cancel(theThread) != 0) {
    throw new Exception("Unable to cancel the Thread");
  }
}

int32_t Thread::usleep(int32_t micros) {
  if (pthread_mutex_lock(&sleep_mutex) != 0) {
    std::cout << "usleep could not get the mutex" << std::endl;
    return -1;
  }
  MutexRelease release(&sleep_mutex);

  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  // Adds micros as nanoseconds and carries whole seconds: tv_nsec 900000000 plus 200000 micros
  // gives 1100000000, so tv_sec gains 1 and tv_nsec becomes 100000000; a negative micros that
  // leaves tv_nsec below zero borrows a second.
  long long nanos = deadline.tv_nsec + static_cast<long long>(micros) * 1000LL;
  deadline.tv_sec += static_cast<time_t>(nanos / kNanosPerSecond);
  deadline.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  if (deadline.tv_nsec < 0) {
    deadline.tv_nsec += kNanosPerSecond;
    deadline.tv_sec -= 1;
  }

  int result = -1;
  for (;;) {
    // CLOCK_REALTIME matches the condition variable's default clock. The loop ends with ETIMEDOUT
    // on a normal expiry or with another error code; a lock failure returned -1 earlier.
    result = pthread_cond_timedwait(&cancel_cond, &sleep_mutex, &deadline);
    if (result != 0) break;
    // Nothing signals cancel_cond: a wake-up before the deadline is spurious.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (!before(now, deadline)) {
      result = ETIMEDOUT;
      break;
    }
  }
  return result;
}

void Thread::sleep(int sec) {
  if (sec > 0) sec_sleep(sec);
}

void Thread::wait() {
  if (pthread_mutex_lock(&wait_mutex) != 0) return;
  MutexRelease release(&wait_mutex);
  // Returns only for a notify made after this call takes the lock; an earlier notify is not
  // remembered, and a spurious wake-up leaves the generation unchanged, so the loop waits again.
  unsigned long seen = notify_generation;
  while (notify_generation == seen) pthread_cond_wait(&notify_cond, &wait_mutex);
}

void Thread::notify() {
  pthread_mutex_lock(&wait_mutex);
  ++notify_generation;
  pthread_mutex_unlock(&wait_mutex);
  // Signals after unlocking, and signals rather than broadcasts; the new generation is already
  // published under the mutex.
  pthread_cond_signal(&notify_cond);
}

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
