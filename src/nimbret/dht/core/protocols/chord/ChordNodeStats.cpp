// The node's own figures as one JSON document (GET /stats).
#include <sstream>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/utils/Json.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using NIMBRET::UTILS::json_string;

namespace {

std::string node_list(const nodesVector& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + json_string(nodes[i]->toString());
  return out + "]";
}

}  // namespace

std::string ChordNode::statsJson() const {
  const NodePtr self = getThisNode();
  std::ostringstream out;
  out << "{\"name\":" << json_string(overlayIdentifier) << ",\"id\":" << self->getId()
      << ",\"address\":" << json_string(self->getIp()) << ",\"port\":" << self->getPort()
      << ",\"predecessor\":" << json_string(getPredecessor()->toString())
      << ",\"successor\":" << json_string(getSuccessor()->toString())
      << ",\"successor_list\":" << node_list(getSuccessorList()) << ",\"fingers\":" << node_list(getFingerTable())
      << ",\"known_peers\":" << knownPeers().size() << ",\"operations_by_peer_requests\":[";
  const std::vector<uint64_t> hops = operationHops();
  for (std::size_t i = 0; i < hops.size(); ++i) out << (i ? "," : "") << hops[i];
  out << "]}";
  return out.str();
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
