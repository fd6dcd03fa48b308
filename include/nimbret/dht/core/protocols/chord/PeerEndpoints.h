// Every request a peer can send, in one table: its code, its path and the
// member of PeerService that answers it. Requests are written with these
// paths, the HTTP server binds them, and a node (or a test's in-memory
// transport) answers through them (PeerService); a new endpoint is one more row.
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

class PeerService;

// The reply text, or nothing when the node writes no reply at all.
using PeerAnswer = std::optional<std::string>;

// How an endpoint says no to a request it does not take (one without a
// proof of the ring secret): in the form its callers already read as a
// failure.
enum class Refusal {
  kNothing,  // no reply at all
  kNull,     // "null", as for a key that is not there
  kError,    // "error: REASON"
  kFramed,   // "!REASON"
};

struct PeerEndpoint {
  int code;
  const char* path;
  PeerAnswer (PeerService::*answer)(const UTILS::REQUEST::Request&, const Budget&);
  Refusal refusal;
  // The longest reply the endpoint can have a reason to send; a peer that
  // sends more is not read further.
  std::size_t maxReply;
};

// The refusal of `endpoint` for `reason`; nothing when it writes no reply.
PeerAnswer refusal_reply(const PeerEndpoint& endpoint, const std::string& reason);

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
