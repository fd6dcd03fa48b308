/*
 * Builds one table that maps each peer request code to its URL path, the PeerService member that
 * answers it, how a refusal is worded, and the largest answer size the endpoint allows. Lookups by
 * code or by path scan this table and return a pointer into it. refusal_reply turns a reason into
 * the refusal form the endpoint names: no body, "null", an error-prefixed reason or a framed
 * failure. The table is built on the first call and lives as long as the program, so returned
 * pointers stay valid.
 */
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
  // A node text is "ID@ADDRESS:PORT" with a host name of at most 253
  // characters; values are bounded by what the server takes as a body.
  constexpr std::size_t kNode = 1u << 10;
  // 17 × 1024 = 17,408 bytes, one node text per list entry.
  constexpr std::size_t kList = 17 * kNode;  // up to 16 successors, and a predecessor
  constexpr std::size_t kWords = 64u << 10;  // a status or a reason
  // 16 MiB + 64 KiB = 16,842,752 bytes, so a value of up to 16 MiB still leaves 64 KiB for the
  // rest of the answer.
  constexpr std::size_t kValue = (16u << 20) + (64u << 10);
  // 513 × 1024 = 525,312 bytes of node lines.
  constexpr std::size_t kPeers = 513 * kNode;
  // Order matters: PeerService::serve uses an entry's offset in this vector as its request counter
  // index, so inserting or reordering entries shifts which counter each endpoint feeds.
  static const std::vector<PeerEndpoint> table = {
      {GETPRED, "/getpred", &PeerService::answerGetPred, Refusal::kNothing, kNode},
      {FINDSUCC, "/findsucc", &PeerService::answerFindSucc, Refusal::kNothing, kNode},
      {NOTIF, "/notif", &PeerService::answerNotif, Refusal::kNothing, kNode},
      {JOIN, "/join", &PeerService::answerNothing, Refusal::kNothing, kNode},
      {PUT, "/put", &PeerService::answerPut, Refusal::kError, kWords},
      {GET, "/get", &PeerService::answerGet, Refusal::kNull, kValue},
      {REMOVEKEY, "/removekey", &PeerService::answerRemoveKey, Refusal::kError, kWords},
      {SETSUCC, "/setsucc", &PeerService::answerSetSucc, Refusal::kNothing, kNode},
      {SETPRED, "/setpred", &PeerService::answerSetPred, Refusal::kNothing, kNode},
      {GETLOCAL, "/getlocal", &PeerService::answerGetLocal, Refusal::kFramed, kValue},
      {FETCH, "/fetch", &PeerService::answerFetch, Refusal::kFramed, kValue},
      {STORE, "/store", &PeerService::answerStore, Refusal::kFramed, kWords},
      {ERASE, "/erase", &PeerService::answerErase, Refusal::kFramed, kWords},
      {GETSUCCLIST, "/getsucclist", &PeerService::answerGetSuccList, Refusal::kNothing, kList},
      {REPLICA, "/replica", &PeerService::answerReplica, Refusal::kFramed, kWords},
      {UNREPLICA, "/unreplica", &PeerService::answerUnreplica, Refusal::kFramed, kWords},
      {STABILIZE, "/stabilize", &PeerService::answerStabilize, Refusal::kNothing, kList},
      {PEERS, "/peers", &PeerService::answerPeers, Refusal::kNothing, kPeers},
      {DIGEST, "/digest", &PeerService::answerDigest, Refusal::kNothing, kWords},
      {COPIES, "/copies", &PeerService::answerCopies, Refusal::kNothing, kValue},
      {GETCOPY, "/getcopy", &PeerService::answerGetCopy, Refusal::kFramed, kValue},
  };
  return table;
}

// Gives the answer an endpoint sends when it turns a request down; for example, a PUT refused with
// reason "full" becomes kErrorReplyPrefix + "full".
PeerAnswer refusal_reply(const PeerEndpoint& endpoint, const std::string& reason) {
  switch (endpoint.refusal) {
    case Refusal::kNothing:
      return std::nullopt;
    case Refusal::kNull:
      return std::string("null");
    case Refusal::kError:
      return kErrorReplyPrefix + reason;
    case Refusal::kFramed:
      return kFramedFailure + reason;
  }
  // Reached only for a refusal value outside the four enumerators.
  return std::nullopt;
}

// A linear scan; with duplicate codes the first entry wins, and an unknown code yields nullptr,
// which serve answers with no body.
const PeerEndpoint* endpoint_for_code(int code) {
  for (const PeerEndpoint& e : peer_endpoints()) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

// An exact match on the whole path, so a path with a trailing slash or a query string matches no
// entry.
const PeerEndpoint* endpoint_for_path(const std::string& path) {
  for (const PeerEndpoint& e : peer_endpoints()) {
    if (path == e.path) return &e;
  }
  return nullptr;
}

// Built once on the first call and returned by reference, like the endpoint table.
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
