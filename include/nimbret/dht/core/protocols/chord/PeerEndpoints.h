// Every request a peer can send, in one table: its code, its path and the
// member of ChordNode that answers it. Requests are written with these
// paths, the HTTP server binds them, and a node (or a test's in-memory
// transport) answers through them; a new endpoint is one more row.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERENDPOINTS_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERENDPOINTS_H

#include <optional>
#include <string>
#include <vector>

#include "nimbret/dht/core/protocols/chord/Budget.h"
#include "nimbret/dht/utils/request/Request.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class ChordNode;

// The reply text, or nothing when the node writes no reply at all.
using PeerAnswer = std::optional<std::string>;

struct PeerEndpoint {
  int code;
  const char* path;
  PeerAnswer (ChordNode::*answer)(const UTILS::REQUEST::Request&, const Budget&);
};

const std::vector<PeerEndpoint>& peer_endpoints();
// The row of `code` or of `path`; null when there is none.
const PeerEndpoint* endpoint_for_code(int code);
const PeerEndpoint* endpoint_for_path(const std::string& path);

// The arguments any endpoint reads, so a transport can copy them from a
// request it received.
const std::vector<std::string>& peer_argument_names();

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERENDPOINTS_H
