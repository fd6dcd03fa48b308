#include "nimbret/dht/utils/thread/Stabilization.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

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
// A pause this much longer than planned means the node did not run.
constexpr std::chrono::milliseconds kStallNoticed{3000};

}  // namespace

void Stabilization::run() {
  const auto busy = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::microseconds(static_cast<long>(kSlicesPerPause) * node->getTimeToCheck()));
  RoundSchedule schedule(busy);
  while (!node->stopping()) {
    const bool explore = schedule.exploreNow();
    const std::size_t known = node->knownPeers().size();
    bool walkDone = false;
    const bool changed = node->maintenance().round(explore, &walkDone);
    if (explore) schedule.afterExplore(node->knownPeers().size() > known, walkDone);
    if (node->stopping()) break;
    auto pause = schedule.afterRound(changed);
    const auto planned = std::chrono::steady_clock::now() + pause;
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
    // A pause that lasted far longer than planned: the process was stopped
    // (or the machine suspended) meanwhile.
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - planned);
    if (late > kStallNoticed) node->maintenance().stalled(late);
  }
}

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
