// An overlay node as the console and the endpoints see it.
#ifndef NIMBRET_DHT_CORE_TRANSPORT_IOVERLAY_H
#define NIMBRET_DHT_CORE_TRANSPORT_IOVERLAY_H

#include <memory>
#include <string>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/dht/core/transport/IRequestHandler.h"
#include "nimbret/dht/core/transport/ITransport.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace TRANSPORT {

class IOverlay : public IRequestHandler {
 public:
  virtual std::string getIdentifier() const = 0;
  virtual ITransport* getTransport() = 0;
  virtual std::shared_ptr<NODE::Node> getThisNode() const = 0;
  virtual void put(std::string key, std::string value) = 0;
  virtual std::string get(std::string key) = 0;
};

}  // namespace TRANSPORT
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_TRANSPORT_IOVERLAY_H
