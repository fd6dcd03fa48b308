/*
 * A process-wide holder that can own one ChordNode, made by initChordNode and dropped by
 * stopChord. Separately, it publishes a node pointer that other threads wait for through
 * waitForChordNode. Owning and publishing are independent: stopChord does not unpublish.
 */
#include "nimbret/dht/core/protocols/ProtocolSingleton.h"

#include "nimbret/dht/core/protocols/chord/ChordNode.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {

ProtocolSingleton* ProtocolSingleton::instance = nullptr;

ProtocolSingleton* ProtocolSingleton::getInstance() {
  // Never destroyed: server threads may still use it while the process exits.
  if (instance == nullptr) instance = new ProtocolSingleton();
  return instance;
}

CHORD::ChordNode* ProtocolSingleton::initChordNode(const std::string& ip, int port,
                                                   const std::string& overlayIdentifier,
                                                   const std::string& rootDirectory,
                                                   const CHORD::NodeOptions& options) {
  // Assigning here destroys any node owned before.
  owned = std::make_unique<CHORD::ChordNode>(ip, port, overlayIdentifier, rootDirectory, options);
  return owned.get();
}

void ProtocolSingleton::stopChord() { owned.reset(); }

void ProtocolSingleton::publish(CHORD::ChordNode* node) {
  {
    std::lock_guard<std::mutex> lock(publishMutex);
    // The store is made under the mutex, so a waiter that has just tested the predicate and not
    // yet slept cannot miss the notify.
    myNode.store(node);
  }
  published.notify_all();
}

CHORD::ChordNode* ProtocolSingleton::waitForChordNode(std::chrono::milliseconds limit) const {
  // The fast path takes no lock once a node is published.
  if (CHORD::ChordNode* node = myNode.load()) return node;
  std::unique_lock<std::mutex> lock(publishMutex);
  // If the limit passes first, this returns null.
  published.wait_for(lock, limit, [this] { return myNode.load() != nullptr; });
  return myNode.load();
}

void ProtocolSingleton::unpublish(CHORD::ChordNode* node) {
  CHORD::ChordNode* expected = node;
  // The pointer is cleared only while it still names this node, so a newer published node
  // survives.
  myNode.compare_exchange_strong(expected, nullptr);
}

}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
