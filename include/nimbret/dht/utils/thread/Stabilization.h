// The maintenance thread: one round (stabilisation with key hand-over, the
// fingers, the predecessor check; see Maintenance), then a
// pause that RoundSchedule sets: 250 ms while the ring changes, longer while
// it stays as it is, cut short when something happens. Until the node
// raises its stop signal; every wait of a round watches that signal, so the
// thread ends promptly without being cancelled. A second thread that only
// sleeps notices when the process did not run for a while (stopped, or the
// machine suspended), also while a round was waiting on a peer.
#ifndef NIMBRET_DHT_UTILS_THREAD_STABILIZATION_H
#define NIMBRET_DHT_UTILS_THREAD_STABILIZATION_H

#include "nimbret/dht/core/protocols/chord/ChordNodeFwd.h"
#include "nimbret/dht/utils/thread/Thread.h"

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

class Stabilization : public Thread {
 public:
  explicit Stabilization(CORE::PROTOCOLS::CHORD::ChordNode* n) : node(n) {}
  void run() override;

 private:
  CORE::PROTOCOLS::CHORD::ChordNode* node;  // not owned; outlives the thread
};

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_THREAD_STABILIZATION_H
