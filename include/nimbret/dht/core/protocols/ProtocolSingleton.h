// Process-wide holder of the overlay node. The endpoint handlers, which get
// no context of their own, reach the node through it.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_PROTOCOLSINGLETON_H
#define NIMBRET_DHT_CORE_PROTOCOLS_PROTOCOLSINGLETON_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "nimbret/dht/core/protocols/chord/ChordNodeFwd.h"
#include "nimbret/dht/core/protocols/chord/NodeOptions.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {

class ProtocolSingleton {
 public:
  // Created on first use (on the main thread) and never destroyed.
  static ProtocolSingleton* getInstance();

  // Builds the node; the holder owns it until stopChord.
  CHORD::ChordNode* initChordNode(const std::string& ip, int port, const std::string& overlayIdentifier,
                                  const std::string& rootDirectory, const CHORD::NodeOptions& options = {});
  // The published node, or null: endpoints that arrive before the node is
  // ready see null and touch nothing.
  CHORD::ChordNode* getChordNode() const { return myNode.load(); }
  // The published node, waiting up to `limit` for it: a request that comes
  // while the node is still being built is answered once it is ready.
  CHORD::ChordNode* waitForChordNode(std::chrono::milliseconds limit) const;
  // Destroys the held node.
  void stopChord();

  // Called by the node itself once its state is complete, and on its way out.
  void publish(CHORD::ChordNode* node);
  void unpublish(CHORD::ChordNode* node);

 protected:
  ProtocolSingleton() = default;

 private:
  std::atomic<CHORD::ChordNode*> myNode{nullptr};
  mutable std::mutex publishMutex;  // pairs with published for waitForChordNode
  mutable std::condition_variable published;
  std::unique_ptr<CHORD::ChordNode> owned;
  static ProtocolSingleton* instance;
};

}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_PROTOCOLSINGLETON_H
