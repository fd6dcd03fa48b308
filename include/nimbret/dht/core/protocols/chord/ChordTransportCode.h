// Request codes of the ring protocol, shared by the overlay, the transport
// and the endpoint handlers.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDTRANSPORTCODE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDTRANSPORTCODE_H

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

enum TransportCode {
  GETPRED = 0,
  FINDSUCC = 1,
  NOTIF = 2,
  JOIN = 3,
  PUT = 4,
  GET = 5,
  REMOVEKEY = 6,
  SETSUCC = 7,
  SETPRED = 8,
  CHECKPRED = 9,  // has no path: never sent
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDTRANSPORTCODE_H
