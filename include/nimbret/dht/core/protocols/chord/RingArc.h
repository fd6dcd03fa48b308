// Arcs of the ring of 513 identifiers (0 to 512), read clockwise.
//
// The design's insideRange is a closed interval, and callers make it open by
// passing a bound plus or minus one. That breaks between neighbouring
// identifiers: the open interval (n, n + 1) is empty, but as
// insideRange(x, n + 1, n) it is the whole ring, so a node whose successor
// is its neighbour adopted any peer as successor and one whose predecessor
// is its neighbour took any notifier as predecessor. Every interval test of
// the node goes through these instead, which count distances around the
// ring and so have no such edge.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGARC_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGARC_H

#include <cstdint>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

constexpr uint32_t kRingIdentifiers = 513;  // identifiers 0 to 512

// Steps from `from` clockwise to `to`: 0 to 512.
constexpr uint32_t ring_distance(uint32_t from, uint32_t to) {
  return (to % kRingIdentifiers + kRingIdentifiers - from % kRingIdentifiers) % kRingIdentifiers;
}

// `x` lies strictly after `a` and strictly before `b`. (a, a) is every
// identifier but `a`: a node alone takes any other as successor.
constexpr bool in_open_arc(uint32_t x, uint32_t a, uint32_t b) {
  const uint32_t dx = ring_distance(a, x);
  const uint32_t db = ring_distance(a, b);
  return dx != 0 && (db == 0 || dx < db);
}

// `x` lies after `a`, up to and including `b`: the identifiers a node `b`
// holds when its predecessor is `a`. (a, a] is the whole ring.
constexpr bool in_half_open_arc(uint32_t x, uint32_t a, uint32_t b) {
  const uint32_t dx = ring_distance(a, x);
  const uint32_t db = ring_distance(a, b);
  return db == 0 || (dx != 0 && dx <= db);
}

// `x` lies in [a, b], both ends included; [a, a] is `a` alone.
constexpr bool in_closed_arc(uint32_t x, uint32_t a, uint32_t b) { return ring_distance(a, x) <= ring_distance(a, b); }

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGARC_H
