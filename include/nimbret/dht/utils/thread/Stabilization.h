// The maintenance thread: one round of stabilisation (with key hand-over),
// one finger refresh and one predecessor check, then a 250 ms pause, until
// the node raises its stop signal. Every wait of a round watches that
// signal, so the thread ends promptly without being cancelled.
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
