// How the overlay reaches other peers: one request, one reply text.
#ifndef NIMBRET_DHT_CORE_TRANSPORT_ITRANSPORT_H
#define NIMBRET_DHT_CORE_TRANSPORT_ITRANSPORT_H

#include <chrono>
#include <optional>
#include <string>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/dht/core/transport/PostResult.h"
#include "nimbret/dht/utils/request/Request.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace TRANSPORT {

class ITransport {
 public:
  virtual ~ITransport() = default;

  // The peer's whole reply text, or nothing when the exchange failed. An
  // empty text is a successful reply with nothing to say.
  virtual std::optional<std::string> sendRequest(const UTILS::REQUEST::Request& request,
                                                 const NODE::Node& destination) = 0;
  // One exchange with `destination` that ends by `deadline`, or at once when
  // `stopFd` (if not -1) becomes readable. The node sends every request
  // through this.
  virtual PostResult exchange(const UTILS::REQUEST::Request& request, const NODE::Node& destination,
                              std::chrono::steady_clock::time_point deadline, int stopFd) = 0;
  virtual std::string connectToTracker(const std::string& addr, int port, const NODE::Node* node) = 0;
  // Takes no more requests (a node that has left the ring): what is being
  // served finishes. Nothing by default.
  virtual void refuseNew() {}

  int getPort() const { return port; }
  void setPort(int p) { port = p; }

 protected:
  int port = 0;
};

}  // namespace TRANSPORT
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_TRANSPORT_ITRANSPORT_H
