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
                                                   const std::string& rootDirectory) {
  owned = std::make_unique<CHORD::ChordNode>(ip, port, overlayIdentifier, rootDirectory);
  return owned.get();
}

void ProtocolSingleton::stopChord() { owned.reset(); }

void ProtocolSingleton::unpublish(CHORD::ChordNode* node) {
  CHORD::ChordNode* expected = node;
  myNode.compare_exchange_strong(expected, nullptr);
}

}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
