#include "nimbret/dht/utils/thread/Stabilization.h"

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
  for (;;) {
    node->stabilize();
    node->fixFingersTable();
    node->checkPredecessor();
    // One timed wait for the whole pause rather than a thousand short ones:
    // the same 250 ms, without waking the board 4000 times a second.
    usleep(kSlicesPerPause * node->getTimeToCheck());
  }
}

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
