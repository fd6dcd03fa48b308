// Every peer this node has heard of, at most one per identifier: its
// fingers, successor list and predecessor, and every node a lookup or a
// predecessor query named. With at most 513 identifiers a node can know the
// whole ring, so a put, get or remove goes straight to the known node that
// should hold the key. Sending it to a stale entry is safe: a node that does
// not hold the key forwards it as it always has.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERTABLE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERTABLE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/dht/utils/thread/Mutex.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class PeerTable {
 public:
  using NodePtr = std::shared_ptr<NODE::Node>;

  using Clock = std::chrono::steady_clock;

  // Adds `peer`, or replaces the entry of its identifier (the newest
  // address heard wins); not a peer forgotten until later than now.
  void learn(const NodePtr& peer);
  // Drops the entry of `id`: the peer did not answer. Until `until`, other
  // nodes' stale lists naming it do not bring it back.
  void forget(uint32_t id, Clock::time_point until = Clock::time_point());
  // The known peer with the smallest identifier at or after `id`, going
  // round past the largest identifier; null when none is known.
  NodePtr ownerOf(uint32_t id) const;
  // The known peer with the largest identifier before `id`, going round
  // past 0; null when none other than `id` is known.
  NodePtr before(uint32_t id) const;
  std::vector<NodePtr> peers() const;
  std::size_t size() const;

 private:
  mutable UTILS::THREAD::Mutex peersMutex;
  std::map<uint32_t, NodePtr> peers_ GUARDED_BY(peersMutex);
  std::map<uint32_t, Clock::time_point> forgotten_ GUARDED_BY(peersMutex);
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERTABLE_H
