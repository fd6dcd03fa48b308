// What a node tells about itself: its identity, pointers, holdings and
// counters as one JSON object (GET /stats) and the same in the Prometheus
// text format (GET /metrics). Made for one answer and dropped; reads the
// node through its thread-safe members only.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODEREPORT_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODEREPORT_H

#include <cstdint>
#include <string>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class ChordNode;

class NodeReport {
 public:
  // The version of this build.
  static const char* version();

  explicit NodeReport(const ChordNode& node);
  std::string json() const;
  std::string metrics() const;
  // The node's pairs with fewer copies than wanted, as far as it knows:
  // all of them while it has fewer holders than wanted, else those a
  // holder is known to lack.
  uint64_t underReplicated() const;

 private:
  const ChordNode& node_;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODEREPORT_H
