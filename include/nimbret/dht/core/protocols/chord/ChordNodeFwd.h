// Forward declaration of the overlay node, for headers that only hold or
// pass a pointer to it.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDNODEFWD_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDNODEFWD_H

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {
class ChordNode;
}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDNODEFWD_H
