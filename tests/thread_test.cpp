// The thread wrapper: timed pauses, cancellation, notification.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "nimbret/dht/utils/thread/Thread.h"

using namespace NIMBRET::DHT::UTILS::THREAD;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Pauses in long steps until it is cancelled.
class Pauser : public Thread {
 public:
  std::atomic<int> rounds{0};
  void run() override {
    for (;;) {
      ++rounds;
      usleep(5 * 1000 * 1000);
    }
  }
};

class Waiter : public Thread {
 public:
  std::atomic<bool> woke{false};
  void run() override {
    wait();
    woke = true;
  }
};

TEST(ThreadUsleep, PausesTheRequestedTime) {
  Thread t;
  auto start = Clock::now();
  EXPECT_EQ(ETIMEDOUT, t.usleep(250));
  EXPECT_LT(seconds_since(start), 0.1);

  start = Clock::now();
  EXPECT_EQ(ETIMEDOUT, t.usleep(1500000));
  double took = seconds_since(start);
  EXPECT_GE(took, 1.49);
  EXPECT_LT(took, 2.5);
}

TEST(ThreadUsleep, CarriesMicrosecondsIntoSecondsNearASecondBoundary) {
  Thread t;
  // Wait until the real-time clock is just before a whole second.
  timespec now;
  do {
    clock_gettime(CLOCK_REALTIME, &now);
  } while (now.tv_nsec < 999990000L);
  auto start = Clock::now();
  EXPECT_EQ(ETIMEDOUT, t.usleep(250));
  EXPECT_LT(seconds_since(start), 0.1);
}

TEST(ThreadKill, StopsAWorkerWithinItsPause) {
  Pauser p;
  p.start();
  while (p.rounds.load() == 0) micro_sleep(1);
  micro_sleep(20);  // now inside the five-second pause
  auto start = Clock::now();
  p.kill();
  p.join();
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(1, p.rounds.load());
  EXPECT_TRUE(p.isDone());
}

TEST(ThreadKill, NeverStartedOnlySetsDone) {
  Thread t;
  EXPECT_FALSE(t.isDone());
  t.kill();
  EXPECT_TRUE(t.isDone());
}

TEST(Thread, RunsToCompletionAndRecordsItsProcess) {
  struct Once : Thread {
    std::atomic<int> calls{0};
    void run() override { ++calls; }
  } once;
  once.start();
  once.join();
  EXPECT_EQ(1, once.calls.load());
  EXPECT_TRUE(once.isDone());
  EXPECT_EQ(getpid(), once.getPid());
}

TEST(Thread, StartReseedsWithTheCallersIdentifier) {
  struct Idle : Thread {} a, b;
  a.start();
  int first = std::rand();
  a.join();
  b.start();
  int second = std::rand();
  b.join();
  std::srand(static_cast<unsigned>(pthread_self()));
  int expected = std::rand();
  EXPECT_EQ(expected, first);
  EXPECT_EQ(expected, second);
}

TEST(Thread, WaitBlocksUntilNotified) {
  Waiter w;
  w.start();
  micro_sleep(50);
  EXPECT_FALSE(w.woke.load());
  // notify may come before the worker reaches wait(): repeat until it wakes.
  auto start = Clock::now();
  while (!w.woke.load() && seconds_since(start) < 5) {
    w.notify();
    micro_sleep(5);
  }
  w.join();
  EXPECT_TRUE(w.woke.load());
}

TEST(Sleeps, ReturnAtOnceOrAfterTheirTime) {
  Thread t;
  auto start = Clock::now();
  t.sleep(0);
  t.sleep(-5);
  EXPECT_LT(seconds_since(start), 0.05);

  start = Clock::now();
  micro_sleep(5);
  double took = seconds_since(start);
  EXPECT_GE(took, 0.005);
  EXPECT_LT(took, 0.5);

  start = Clock::now();
  t.sleep(1);
  EXPECT_GE(seconds_since(start), 0.99);
}

}  // namespace
