// A mutex whose lock rules the compiler checks: members marked
// GUARDED_BY(mu) may only be touched with mu held, functions marked
// REQUIRES(mu) only be called with it held, and EXCLUDES(mu) without it.
// clang proves these with -Wthread-safety (the CI's clang build); other
// compilers read the marks as nothing.
#ifndef NIMBRET_DHT_UTILS_THREAD_MUTEX_H
#define NIMBRET_DHT_UTILS_THREAD_MUTEX_H

#include <mutex>

#if defined(__clang__)
#define NIMBRET_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NIMBRET_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NIMBRET_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NIMBRET_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NIMBRET_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NIMBRET_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) NIMBRET_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) NIMBRET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) NIMBRET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NIMBRET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_THREAD_MUTEX_H
