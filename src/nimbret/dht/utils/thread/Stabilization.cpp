#include "nimbret/dht/utils/thread/Stabilization.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

namespace {

// A round's pause is this many slices of getTimeToCheck() microseconds.
constexpr int kSlicesPerPause = 1000;

}  // namespace

void Stabilization::run() {
  while (!node->stopping()) {
    node->stabilize();
    if (node->stopping()) break;
    node->fixFingersTable();
    if (node->stopping()) break;
    node->checkPredecessor();
    // One wait for the whole pause rather than a thousand short ones: the
    // same 250 ms without waking the board 4000 times a second, and it ends
    // at once when the node stops.
    const auto pause = std::chrono::microseconds(kSlicesPerPause * node->getTimeToCheck());
    pollfd p{node->stopFd(), POLLIN, 0};
    if (poll(&p, p.fd >= 0 ? 1 : 0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count())) < 0 &&
        errno != EINTR) {
      usleep(static_cast<int32_t>(pause.count()));
    }
  }
}

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
