// The node's answers to its peers' requests (see PeerService.h).
#include <cerrno>
#include <cstdlib>

#include "nimbret/dht/core/protocols/chord/PeerService.h"

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/HeldPairs.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

namespace {

bool back_step(const Request& request) { return request.getArg("back") == "1"; }

// The version of a pair another node hands on: a decimal count of
// nanoseconds; anything else counts as none (a new write).
std::optional<STORE::Version> version_of(const Request& request) {
  auto text = request.findArg("version");
  if (!text) return std::nullopt;
  return NIMBRET::UTILS::read_decimal(*text, 19);
}

// A ring identifier: 1 to 3 decimal digits, at most `max`. Anything else
// names no node, and looking it up would only send the request around.
std::optional<int> identifier_of(const std::string& text, int max) {
  const std::optional<int64_t> id = NIMBRET::UTILS::read_decimal(text, 3);
  if (!id || *id > max) return std::nullopt;
  return static_cast<int>(*id);
}

void report_failure(const char* operation, const std::string& key, const std::string& problem) {
  NIMBRET::UTILS::report_problem(problem, std::string(operation) + " of " + key + " failed: " + problem);
}

}  // namespace

// The framed answer to a put or remove: "+" done with every copy, "*N of
// M: PROBLEM" done on the responsible node with N of the M copies wanted,
// "!PROBLEM" not done, "?PROBLEM" not known to be done (a peer it was sent
// to did not answer).
std::string PeerService::doneReply(const StoreOutcome& outcome) const {
  const Status& s = outcome.status;
  if (s.code() == Status::kUnknown) return kFramedUnknown + s.message();
  if (!s.done()) return framedFailure(s.message());
  if (s.ok()) return std::string(1, kFramedDone);
  return std::string(1, kFramedPartial) + std::to_string(std::max(outcome.held, 1)) + " of " +
         std::to_string(parts_.replicaCount) + ": " + s.message();
}

namespace {

// The framed answer to a copy: "+" taken, ">VERSION" a newer one is kept
// here, "!PROBLEM" not taken (a version from too far ahead is reported).
std::string copy_reply(const STORE::StoreResult& r, const std::string& key) {
  if (r.keptNewer) return std::string(1, kFramedNewer) + std::to_string(r.version);
  if (r.ok()) return std::string(1, kFramedDone);
  if (r.status.code() == Status::kFuture) report_failure("copy", key, r.status.message());
  return framedFailure(r.status.message());
}

}  // namespace

PeerAnswer PeerService::serve(const Request& request, const Budget& budget) {
  const PeerEndpoint* endpoint = endpoint_for_code(request.getCode());
  if (endpoint == nullptr) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  PeerAnswer answer = (this->*(endpoint->answer))(request, budget);
  node_.nodeCounters().countRequest(static_cast<std::size_t>(endpoint - peer_endpoints().data()),
                        std::chrono::steady_clock::now() - start);
  return answer;
}

PeerService::PeerService(ChordNode& node, NodeParts& parts) : node_(node), parts_(parts) {}

Exchange PeerService::answerSelf(const Request& request, const Budget& budget) {
  // The ring's own questions are answered by the endpoint that would answer
  // them from a peer (findSuccessor never asks this node, so this cannot
  // recurse). A store request routed back here: whoever sent it decides
  // again.
  switch (request.getCode()) {
    case GETPRED:
    case STABILIZE:
    case NOTIF:
    case SETSUCC:
    case SETPRED:
    case FINDSUCC:
      if (const PeerEndpoint* endpoint = endpoint_for_code(request.getCode())) {
        return Exchange::answered((this->*(endpoint->answer))(request, budget).value_or(""));
      }
      break;
    default:
      break;
  }
  return Exchange::notSent("the request came back to this node");
}

PeerAnswer PeerService::answerGetPred(const Request&, const Budget&) { return node_.getPredecessor()->toString(); }

PeerAnswer PeerService::answerFindSucc(const Request& request, const Budget& budget) {
  auto text = request.findArg("id");
  if (!text) return std::nullopt;
  std::optional<int> id = identifier_of(*text, static_cast<int>(AbstractChord::kRingSize - 1));
  if (!id) return std::nullopt;
  // A joining node of this implementation names itself.
  if (NodePtr joiner = node_.readPeer(request.getArg("node"))) {
    if (node_.acceptable(joiner) && joiner->getId() == static_cast<uint32_t>(*id)) node_.learnPeer(joiner);
  }
  NodePtr found = node_.findSuccessor(*id, budget);
  if (!found) return std::nullopt;
  return found->toString();
}

PeerAnswer PeerService::answerNotif(const Request& request, const Budget&) {
  NodePtr n = node_.readPeer(request.getArg("node"));
  if (n && node_.acceptable(n)) node_.notify(n);
  return std::nullopt;
}

PeerAnswer PeerService::answerNothing(const Request&, const Budget&) { return std::nullopt; }

PeerAnswer PeerService::answerPut(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  auto value = request.findArg("value");
  if (!key || !value) return std::nullopt;
  auto outcome = node_.putValue(*key, *value, budget, back_step(request), version_of(request));
  // Stored: the original form has no word for copies that are missing.
  if (outcome.status.code() == Status::kPartial) report_failure("copy", *key, outcome.status.message());
  if (outcome.done()) return std::nullopt;
  report_failure("put", *key, outcome.status.message());
  return kErrorReplyPrefix + outcome.status.message();
}

PeerAnswer PeerService::answerGet(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  auto outcome = node_.getValue(*key, budget, back_step(request));
  if (!outcome.status.ok()) report_failure("get", *key, outcome.status.message());
  return outcome.value.value_or("null");
}

PeerAnswer PeerService::answerRemoveKey(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  auto outcome = node_.removeValue(*key, budget, back_step(request), version_of(request));
  if (outcome.status.code() == Status::kPartial) report_failure("copy", *key, outcome.status.message());
  if (outcome.done()) return std::nullopt;
  if (!outcome.reported) report_failure("remove", *key, outcome.status.message());
  return kErrorReplyPrefix + outcome.status.message();
}

PeerAnswer PeerService::answerSetSucc(const Request& request, const Budget&) {
  NodePtr n = node_.readPeer(request.getArg("successor"));
  if (!n || !node_.acceptable(n)) return std::nullopt;
  if (request.findArg(kCloserArg)) {
    node_.adoptCloserSuccessor(n);
    return std::nullopt;
  }
  // The successor leaves and names the node after it: it is not taken back
  // from the table of known peers while it says goodbye.
  NodePtr old = node_.getSuccessor();
  if (request.findArg(kLeavingArg) && !node_.isSelf(old) && in_open_arc(old->getId(), node_.getThisNode()->getId(), n->getId())) {
    node_.forgetDeparted(old->getId());
  }
  node_.setSuccessor(n);
  return std::nullopt;
}

PeerAnswer PeerService::answerSetPred(const Request& request, const Budget&) {
  NodePtr n = node_.readPeer(request.getArg("predecessor"));
  if (!n || !node_.acceptable(n)) return std::nullopt;
  NodePtr old = node_.getPredecessor();
  if (request.findArg(kLeavingArg) && !node_.isSelf(old) && in_open_arc(old->getId(), n->getId(), node_.getThisNode()->getId())) {
    node_.forgetDeparted(old->getId());
  }
  node_.setPredecessor(n);
  return std::nullopt;
}

PeerAnswer PeerService::answerDigest(const Request& request, const Budget&) {
  auto from = identifier_of(request.getArg("from"), static_cast<int>(AbstractChord::kRingSize - 1));
  auto to = identifier_of(request.getArg("to"), static_cast<int>(AbstractChord::kRingSize - 1));
  if (!from || !to) return std::nullopt;
  return CopyComparison::digestText(parts_.comparison->digest(*parts_.replicaStore, static_cast<uint32_t>(*from), static_cast<uint32_t>(*to)));
}

PeerAnswer PeerService::answerCopies(const Request& request, const Budget&) {
  auto from = identifier_of(request.getArg("from"), static_cast<int>(AbstractChord::kRingSize - 1));
  auto to = identifier_of(request.getArg("to"), static_cast<int>(AbstractChord::kRingSize - 1));
  if (!from || !to) return std::nullopt;
  std::vector<STORE::FileStore::Listed> copies;
  parts_.comparison->digest(*parts_.replicaStore, static_cast<uint32_t>(*from), static_cast<uint32_t>(*to), &copies);
  std::string text;
  for (const auto& c : copies) {
    text += std::to_string(c.version) + (c.removed ? " R " : " K ") + NIMBRET::UTILS::url_encode(c.key) + "\n";
  }
  return text;
}

PeerAnswer PeerService::answerGetCopy(const Request& request, const Budget&) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  // The newest this node has: a copy, or its own pair (it took the range
  // of a node that stopped answering, which asks for it when it is back).
  auto e = parts_.replicaStore->entry(*key);
  if (auto own = parts_.store->entry(*key)) {
    if (!e || own->version > e->version) e = std::move(own);
  }
  if (!e) return std::string(1, kFramedAbsent);
  if (e->removed) return kFramedAbsent + std::to_string(e->version);
  return kFramedValue + std::to_string(e->version) + "\n" + e->value;
}

PeerAnswer PeerService::answerPeers(const Request&, const Budget&) {
  std::string text;
  for (const NodePtr& n : node_.knownPeers().peers()) text += n->toString() + "\n";
  return text;
}

PeerAnswer PeerService::answerStabilize(const Request& request, const Budget&) {
  // The predecessor as it was before the notification, as /getpred would
  // have said before /notif: the asker takes it as its successor when it
  // lies between them, or as its predecessor when it knows none (a node
  // that just joined). Without a readable node it is a question only.
  const NodePtr before = node_.getPredecessor();
  if (NodePtr n = node_.readPeer(request.getArg("node"))) {
    if (node_.acceptable(n)) node_.notify(n);
  }
  return before->toString() + "\n" + answerGetSuccList(request, Budget::forOperation()).value_or("");
}

PeerAnswer PeerService::answerGetLocal(const Request& request, const Budget&) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  auto value = parts_.held->read(*key);
  return value ? kFramedValue + *value : std::string(1, kFramedAbsent);
}

PeerAnswer PeerService::answerFetch(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  auto outcome = node_.getValue(*key, budget, back_step(request));
  if (!outcome.status.ok()) return framedFailure(outcome.status.message());
  return outcome.value ? kFramedValue + *outcome.value : std::string(1, kFramedAbsent);
}

PeerAnswer PeerService::answerStore(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  auto value = request.findArg("value");
  if (!key || !value) return std::nullopt;
  return doneReply(node_.putValue(*key, *value, budget, back_step(request), version_of(request)));
}

PeerAnswer PeerService::answerErase(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  return doneReply(node_.removeValue(*key, budget, back_step(request), version_of(request)));
}

PeerAnswer PeerService::answerGetSuccList(const Request&, const Budget&) {
  std::string text;
  for (const NodePtr& n : node_.ringState().successorList()) text += n->toString() + "\n";
  if (text.empty() && !node_.isSelf(node_.getSuccessor())) text = node_.getSuccessor()->toString() + "\n";
  return text;
}

PeerAnswer PeerService::answerReplica(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  auto value = request.findArg("value");
  auto version = version_of(request);
  if (!key || !value || !version) return framedFailure("a copy needs a key, a value and a version");
  if (budget.spent()) return framedFailure(kExpiredProblem);
  STORE::StoreResult r = parts_.replicaStore->write(*key, *value, version);
  return copy_reply(r, *key);
}

PeerAnswer PeerService::answerUnreplica(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  if (!key) return framedFailure("no key");
  if (budget.spent()) return framedFailure(kExpiredProblem);
  if (auto version = version_of(request)) {
    // A removal: its tombstone takes the copy's place.
    return copy_reply(parts_.replicaStore->remove(*key, version), *key);
  }
  // Without a version: this node no longer holds copies of the key.
  if (auto e = parts_.replicaStore->entry(*key)) {
    if (e->removed) {
      parts_.replicaStore->forgetTombstone(*key, e->version);
    } else {
      parts_.replicaStore->finishHandOver(*key, true, e->version);
    }
  }
  return std::string(1, kFramedDone);
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
