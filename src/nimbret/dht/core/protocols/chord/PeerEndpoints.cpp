#include "nimbret/dht/core/protocols/chord/PeerEndpoints.h"

#include <cstring>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

const std::vector<PeerEndpoint>& peer_endpoints() {
  static const std::vector<PeerEndpoint> table = {
      {GETPRED, "/getpred", &ChordNode::answerGetPred},
      {FINDSUCC, "/findsucc", &ChordNode::answerFindSucc},
      {NOTIF, "/notif", &ChordNode::answerNotif},
      {JOIN, "/join", &ChordNode::answerNothing},
      {PUT, "/put", &ChordNode::answerPut},
      {GET, "/get", &ChordNode::answerGet},
      {REMOVEKEY, "/removekey", &ChordNode::answerRemoveKey},
      {SETSUCC, "/setsucc", &ChordNode::answerSetSucc},
      {SETPRED, "/setpred", &ChordNode::answerSetPred},
      {GETLOCAL, "/getlocal", &ChordNode::answerGetLocal},
      {FETCH, "/fetch", &ChordNode::answerFetch},
      {STORE, "/store", &ChordNode::answerStore},
      {ERASE, "/erase", &ChordNode::answerErase},
      {GETSUCCLIST, "/getsucclist", &ChordNode::answerGetSuccList},
      {REPLICA, "/replica", &ChordNode::answerReplica},
      {UNREPLICA, "/unreplica", &ChordNode::answerUnreplica},
      {STABILIZE, "/stabilize", &ChordNode::answerStabilize},
      {PEERS, "/peers", &ChordNode::answerPeers},
      {DIGEST, "/digest", &ChordNode::answerDigest},
      {COPIES, "/copies", &ChordNode::answerCopies},
      {GETCOPY, "/getcopy", &ChordNode::answerGetCopy},
  };
  return table;
}

const PeerEndpoint* endpoint_for_code(int code) {
  for (const PeerEndpoint& e : peer_endpoints()) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

const PeerEndpoint* endpoint_for_path(const std::string& path) {
  for (const PeerEndpoint& e : peer_endpoints()) {
    if (path == e.path) return &e;
  }
  return nullptr;
}

const std::vector<std::string>& peer_argument_names() {
  static const std::vector<std::string> names = {"id",          "node",  "key",  "value",   "back", "version",
                                                 "successor", "predecessor", "ttl", "budget_ms", "closer",
                                                 "leaving", "from", "to"};
  return names;
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
