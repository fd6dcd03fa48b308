// Root of the overlay interfaces.
#ifndef NIMBRET_DHT_CORE_TRANSPORT_IREQUESTHANDLER_H
#define NIMBRET_DHT_CORE_TRANSPORT_IREQUESTHANDLER_H

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace TRANSPORT {

class IRequestHandler {
 public:
  virtual ~IRequestHandler() = default;
};

}  // namespace TRANSPORT
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_TRANSPORT_IREQUESTHANDLER_H
