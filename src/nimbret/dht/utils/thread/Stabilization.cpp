#include "nimbret/dht/utils/thread/Stabilization.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/Maintenance.h"
#include "nimbret/dht/utils/thread/RoundSchedule.h"

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

namespace {

// A round's busy pause is this many slices of getTimeToCheck() microseconds.
constexpr int kSlicesPerPause = 1000;
// A sleep this much longer than asked for means the node did not run.
constexpr std::chrono::milliseconds kStallNoticed{3000};
// How often the stall watcher wakes.
constexpr std::chrono::milliseconds kWatch{500};

}  // namespace

void Stabilization::run() {
  const auto busy = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::microseconds(static_cast<long>(kSlicesPerPause) * node->getTimeToCheck()));
  RoundSchedule schedule(busy);
  // A stop of the whole process (SIGSTOP, a suspended machine) is seen by a
  // thread that only sleeps, and acted on as soon as the process runs again:
  // a stop that began during a round, which may wait seconds on peers, would
  // look like a slow round to this thread.
  auto watch = [this] {
    auto last = std::chrono::steady_clock::now();
    while (!node->stopping()) {
      pollfd p{node->stopFd(), POLLIN, 0};
      poll(&p, 1, static_cast<int>(kWatch.count()));
      const auto now = std::chrono::steady_clock::now();
      const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(now - last) - kWatch;
      if (away > kStallNoticed && !node->stopping()) node->maintenance().stalled(away);
      last = now;
    }
  };
  std::thread watcher;
  try {
    watcher = std::thread(watch);
  } catch (const std::system_error&) {
    // No thread to spare: the node runs on without noticing stops.
  }
  while (!node->stopping()) {
    const bool explore = schedule.exploreNow();
    const std::size_t known = node->knownPeers().size();
    bool walkDone = false;
    const bool changed = node->maintenance().round(explore, &walkDone);
    if (explore) schedule.afterExplore(node->knownPeers().size() > known, walkDone);
    if (node->stopping()) break;
    auto pause = schedule.afterRound(changed);
    // One wait for the whole pause, which ends at once when the node stops
    // or something happens that the next round should see.
    const auto end = std::chrono::steady_clock::now() + pause;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || node->stopping()) break;
      pollfd p[2] = {{node->stopFd(), POLLIN, 0}, {node->wakeSignal().fd(), POLLIN, 0}};
      const int ready = poll(p, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        usleep(static_cast<int32_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
        break;
      }
      if (ready > 0 && (p[1].revents & POLLIN) != 0 && node->wakeSignal().take()) {
        schedule.wake();
        break;
      }
    }
  }
  if (watcher.joinable()) watcher.join();
}

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
