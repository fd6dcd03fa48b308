// The thread wrapper: timed pauses, cancellation, notification; the
// maintenance thread's schedule and wake-up call.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "nimbret/dht/utils/thread/RoundSchedule.h"
#include "nimbret/dht/utils/thread/Thread.h"
#include "nimbret/dht/utils/thread/Wakeup.h"
#include "support/node_process.h"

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
      // Unqualified usleep here names the member Thread::usleep, because class scope is searched
      // before the global one. That is why kill can cut this five-second pause short.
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
  // ETIMEDOUT means the pause ran its full length without being woken.
  EXPECT_EQ(ETIMEDOUT, t.usleep(250));
  EXPECT_LT(seconds_since(start), nimbret_test::scaled(0.1));

  start = Clock::now();
  EXPECT_EQ(ETIMEDOUT, t.usleep(1500000));
  double took = seconds_since(start);
  // 1500000 microseconds is 1.5 seconds; the lower bound leaves a little slack below that.
  EXPECT_GE(took, 1.49);
  EXPECT_LT(took, 2.5);
}

TEST(ThreadUsleep, CarriesMicrosecondsIntoSecondsNearASecondBoundary) {
  Thread t;
  // Wait until the real-time clock is just before a whole second.
  timespec now;
  // Spin until at most 10 microseconds remain in the current second. 999990000 ns plus the 250000
  // ns pause gives 1000240000, which must carry into the seconds field for the pause to end on
  // time.
  do {
    clock_gettime(CLOCK_REALTIME, &now);
  } while (now.tv_nsec < 999990000L);
  auto start = Clock::now();
  EXPECT_EQ(ETIMEDOUT, t.usleep(250));
  EXPECT_LT(seconds_since(start), nimbret_test::scaled(0.1));
}

TEST(ThreadKill, StopsAWorkerWithinItsPause) {
  Pauser p;
  p.start();
  while (p.rounds.load() == 0) micro_sleep(1);
  // The Sleeps test shows micro_sleep(5) lasts at least 5 ms, so this waits roughly 20 ms into the
  // first pause.
  micro_sleep(20);  // now inside the five-second pause
  auto start = Clock::now();
  p.kill();
  p.join();
  EXPECT_LT(seconds_since(start), nimbret_test::scaled(1.0));
  // A single round shows the worker never came back to the top of its loop after kill.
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
  // Threads share their process, so the recorded pid equals the test's own.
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
  // Both threads were started from this test thread, so reseeding with its identifier must give
  // the same first value both times.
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
  // Five seconds bounds the retries in case the worker never wakes.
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
  EXPECT_LT(seconds_since(start), nimbret_test::scaled(0.05));

  start = Clock::now();
  micro_sleep(5);
  double took = seconds_since(start);
  EXPECT_GE(took, 0.005);
  EXPECT_LT(took, 0.5);

  start = Clock::now();
  t.sleep(1);
  EXPECT_GE(seconds_since(start), 0.99);
}

TEST(RoundSchedule, BusyWhileTheRingChangesThenBacksOffToTheIdlePause) {
  RoundSchedule schedule(milliseconds(250));
  struct Step { bool changed; long pause; bool quiet; };
  // Traced from the table: after a change, the fourth unchanged round in a row turns quiet while
  // still at 250 ms. The next pause is 500, then 600, where it stays. A change brings back 250 and
  // busy.
  const Step steps[] = {
      {true, 250, false},  {false, 250, false}, {false, 250, false}, {false, 250, false},
      {false, 250, true},  {false, 500, true},  {false, 600, true},  {false, 600, true},
      {true, 250, false},  {false, 250, false},
  };
  for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    EXPECT_EQ(steps[i].pause, schedule.afterRound(steps[i].changed).count()) << "round " << i;
    EXPECT_EQ(steps[i].quiet, schedule.quiet()) << "round " << i;
  }
  for (int i = 0; i < 10; ++i) schedule.afterRound(false);
  ASSERT_TRUE(schedule.quiet());
  // wake leaves the quiet state at once and brings the pause back to the base 250 ms.
  schedule.wake();
  EXPECT_FALSE(schedule.quiet());
  EXPECT_EQ(250, schedule.pause().count());
}

TEST(RoundSchedule, ExploresOftenWhileItLearnsAndLessOftenAfterWalksThatLearnNothing) {
  RoundSchedule schedule(milliseconds(250));
  // A new schedule asks at once.
  EXPECT_TRUE(schedule.exploreNow());
  while (!schedule.quiet()) schedule.afterRound(false);
  // Quiet rounds over `rounds`; every `walk`-th question ends a walk.
  int asked = 0;
  // Counts the questions asked over `rounds` rounds. The second argument to afterExplore is true
  // on every walk-th question overall, since asked keeps counting across calls.
  auto questions = [&](int rounds, bool learned, int walk) {
    int now = 0;
    for (int i = 0; i < rounds; ++i) {
      if (schedule.exploreNow()) {
        ++now;
        schedule.afterExplore(learned, ++asked % walk == 0);
      }
      schedule.afterRound(false);
    }
    return now;
  };
  EXPECT_EQ(64 / RoundSchedule::kLearningEvery, questions(64, true, 4)) << "while questions teach";
  // With walk 1000 no walk ends here, so the rate falls only to one question per kExploreEvery
  // rounds.
  EXPECT_EQ(64 / RoundSchedule::kExploreEvery, questions(64, false, 1000)) << "within a walk that taught before";
  // Walks that teach nothing space the questions out, walk after walk, as
  // far as kMaxExploreEvery rounds.
  const int first = questions(512, false, 4);
  const int later = questions(512, false, 4);
  EXPECT_LT(later, first);
  // A long stretch of fruitless walks brings the spacing to its ceiling, where 4 ×
  // kMaxExploreEvery rounds hold exactly four questions.
  questions(4096, false, 4);
  EXPECT_EQ(4, questions(4 * RoundSchedule::kMaxExploreEvery, false, 4));
  // A question that teaches a peer brings them back at once.
  questions(RoundSchedule::kMaxExploreEvery, true, 1000);
  EXPECT_EQ(64 / RoundSchedule::kLearningEvery, questions(64, true, 1000));
}

TEST(Wakeup, CallsMadeMeanwhileAreOneCall) {
  Wakeup w;
  ASSERT_GE(w.fd(), 0);
  EXPECT_FALSE(w.take());
  w.ring();
  w.ring();
  EXPECT_TRUE(w.take());
  EXPECT_FALSE(w.take());
}

}  // namespace
