// The peers that answered a request of this implementation with a status
// line: they speak only the original protocol and are asked in its forms.
// Bounded: past kMost, the list starts again (a peer is found out again by
// its first status line).
//
// Thread safety: every member from any thread; one lock, checked.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_LEGACYPEERS_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_LEGACYPEERS_H

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/dht/utils/thread/Mutex.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class LegacyPeers {
 public:
  using NodePtr = std::shared_ptr<NODE::Node>;
  static constexpr std::size_t kMost = 1024;

  bool contains(const NodePtr& peer) const {
    UTILS::THREAD::MutexLock lock(mu_);
    return peers_.count(key(peer)) != 0;
  }
  void add(const NodePtr& peer) {
    UTILS::THREAD::MutexLock lock(mu_);
    if (peers_.size() >= kMost) peers_.clear();
    peers_.insert(key(peer));
  }

 private:
  static std::string key(const NodePtr& peer) { return peer->getIp() + ":" + std::to_string(peer->getPort()); }

  mutable UTILS::THREAD::Mutex mu_;
  std::set<std::string> peers_ GUARDED_BY(mu_);  // "address:port"
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_LEGACYPEERS_H
