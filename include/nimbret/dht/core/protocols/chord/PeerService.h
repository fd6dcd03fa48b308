// The node's answers to its peers' requests: one member per endpoint of the
// table in PeerEndpoints.cpp, reached only through that table. The HTTP
// endpoints and in-memory test transports answer through serve(); a
// request the node sends to itself through answerSelf().
//
// Missing required arguments, an identifier outside 0 to 512 and malformed
// node texts get nothing and leave the node alone. The design's reply
// forms ("null", an empty reply, "error: ...") and the framed ones are
// written here, where a reply leaves the node.
//
// Thread safety: called from every server thread at once; it keeps no
// state of its own and uses the node's thread-safe members.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERSERVICE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERSERVICE_H

#include <string>

#include "nimbret/dht/core/protocols/chord/Budget.h"
#include "nimbret/dht/core/protocols/chord/Exchange.h"
#include "nimbret/dht/core/protocols/chord/PeerEndpoints.h"
#include "nimbret/dht/utils/request/Request.h"
#include "nimbret/dht/core/protocols/chord/NodeParts.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class ChordNode;
struct StoreOutcome;

class PeerService {
 public:
  PeerService(ChordNode& node, NodeParts& parts);

  // The reply text to a peer's request, or nothing when no reply is
  // written; a request without a code of the table gets nothing.
  PeerAnswer serve(const UTILS::REQUEST::Request& request, const Budget& budget);
  // A request the node sent to itself: the ring's own questions are
  // answered as their endpoint would; a store request that came back is
  // not sent (whoever sent it decides again).
  Exchange answerSelf(const UTILS::REQUEST::Request& request, const Budget& budget);

  // The endpoints, as the table binds them.
  PeerAnswer answerGetPred(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerFindSucc(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerNotif(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerNothing(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerPut(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerGet(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerRemoveKey(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerSetSucc(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerSetPred(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerGetLocal(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerFetch(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerStore(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerErase(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerGetSuccList(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerReplica(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerUnreplica(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerStabilize(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerPeers(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerDigest(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerCopies(const UTILS::REQUEST::Request& request, const Budget& budget);
  PeerAnswer answerGetCopy(const UTILS::REQUEST::Request& request, const Budget& budget);

 private:
  // The framed reply of a put or remove (see kFramedPartial).
  std::string doneReply(const StoreOutcome& outcome) const;

  ChordNode& node_;
  NodeParts& parts_;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERSERVICE_H
