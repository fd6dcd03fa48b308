/*
 * Keeps the peers this node knows in a map keyed by ring identifier, with one mutex guarding every
 * call. A second map holds identifiers that were forgotten, each with an expiry time. Until that
 * time passes, learn turns those identifiers away. ownerOf and before answer ring lookups that
 * wrap past the largest identifier.
 */
#include "nimbret/dht/core/protocols/chord/PeerTable.h"

#include <iterator>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

void PeerTable::learn(const NodePtr& peer) {
  if (!peer) return;
  UTILS::THREAD::MutexLock lock(peersMutex);
  auto gone = forgotten_.find(peer->getId());
  if (gone != forgotten_.end()) {
    // The identifier is still shut out, so a peer that has just left is not taken back in.
    if (gone->second > Clock::now()) return;
    forgotten_.erase(gone);
  }
  NodePtr& entry = peers_[peer->getId()];
  // The stored pointer is replaced only when the address changes, so holders of the existing entry
  // keep sharing it.
  if (!entry || entry->getIp() != peer->getIp() || entry->getPort() != peer->getPort()) entry = peer;
}

void PeerTable::forget(uint32_t id, Clock::time_point until) {
  UTILS::THREAD::MutexLock lock(peersMutex);
  peers_.erase(id);
  const auto now = Clock::now();
  // Expired entries are pruned on each forget so the map does not grow without bound.
  for (auto it = forgotten_.begin(); it != forgotten_.end();) it = it->second <= now ? forgotten_.erase(it) : std::next(it);
  // A time that is not in the future only removes the peer and does not block it.
  if (until > now) forgotten_[id] = until;
}

PeerTable::NodePtr PeerTable::ownerOf(uint32_t id) const {
  UTILS::THREAD::MutexLock lock(peersMutex);
  if (peers_.empty()) return nullptr;
  auto it = peers_.lower_bound(id);
  // This is the first identifier at or after id, wrapping to the smallest. With peers {10, 50}, id
  // 60 gives 10.
  return it != peers_.end() ? it->second : peers_.begin()->second;
}

PeerTable::NodePtr PeerTable::before(uint32_t id) const {
  UTILS::THREAD::MutexLock lock(peersMutex);
  auto it = peers_.lower_bound(id);
  // Before the smallest identifier, the search wraps to the largest. With {10, 50}, before(10)
  // gives 50 and before(30) gives 10.
  if (it == peers_.begin()) it = peers_.end();
  if (it == peers_.begin()) return nullptr;
  --it;
  // A lone peer equal to id is not before itself.
  return it->first == id ? nullptr : it->second;
}

std::vector<PeerTable::NodePtr> PeerTable::peers() const {
  UTILS::THREAD::MutexLock lock(peersMutex);
  std::vector<NodePtr> all;
  all.reserve(peers_.size());
  for (const auto& entry : peers_) all.push_back(entry.second);
  return all;
}

std::size_t PeerTable::size() const {
  UTILS::THREAD::MutexLock lock(peersMutex);
  return peers_.size();
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
