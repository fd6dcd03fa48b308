// ChordNode's answers to its peers' requests, one member per endpoint of the
// table in PeerEndpoints.cpp. The HTTP endpoints and in-memory test
// transports both answer through serve().
#include <cerrno>
#include <cstdlib>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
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
std::string ChordNode::done_reply(const StoreOutcome& outcome) const {
  if (!outcome.done && outcome.unknown) return kFramedUnknown + outcome.problem;
  if (!outcome.done) return framedFailure(outcome.problem);
  if (!outcome.partial) return std::string(1, kFramedDone);
  return std::string(1, kFramedPartial) + std::to_string(std::max(outcome.held, 1)) + " of " +
         std::to_string(replicaCount) + ": " + outcome.problem;
}

namespace {

// The framed answer to a copy: "+" taken, ">VERSION" a newer one is kept
// here, "!PROBLEM" not taken (a version from too far ahead is reported).
std::string copy_reply(const STORE::StoreResult& r, const std::string& key) {
  if (r.keptNewer) return std::string(1, kFramedNewer) + std::to_string(r.version);
  if (r.ok()) return std::string(1, kFramedDone);
  if (r.error == STORE::StoreError::kFuture) report_failure("copy", key, r.problem);
  return framedFailure(r.problem);
}

}  // namespace

PeerAnswer ChordNode::serve(const Request& request, const Budget& budget) {
  const PeerEndpoint* endpoint = endpoint_for_code(request.getCode());
  if (endpoint == nullptr) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  PeerAnswer answer = (this->*(endpoint->answer))(request, budget);
  counters.countRequest(static_cast<std::size_t>(endpoint - peer_endpoints().data()),
                        std::chrono::steady_clock::now() - start);
  return answer;
}

PeerAnswer ChordNode::answerGetPred(const Request&, const Budget&) { return getPredecessor()->toString(); }

PeerAnswer ChordNode::answerFindSucc(const Request& request, const Budget& budget) {
  auto text = request.findArg("id");
  if (!text) return std::nullopt;
  std::optional<int> id = identifier_of(*text, 1 << getSpacesize());
  if (!id) return std::nullopt;
  // A joining node of this implementation names itself.
  if (NodePtr joiner = readPeer(request.getArg("node"))) {
    if (acceptable(joiner) && joiner->getId() == static_cast<uint32_t>(*id)) learnPeer(joiner);
  }
  NodePtr found = findSuccessor(*id, budget);
  if (!found) return std::nullopt;
  return found->toString();
}

PeerAnswer ChordNode::answerNotif(const Request& request, const Budget&) {
  NodePtr n = readPeer(request.getArg("node"));
  if (n && acceptable(n)) notify(n);
  return std::nullopt;
}

PeerAnswer ChordNode::answerNothing(const Request&, const Budget&) { return std::nullopt; }

PeerAnswer ChordNode::answerPut(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  auto value = request.findArg("value");
  if (!key || !value) return std::nullopt;
  auto outcome = putValue(*key, *value, budget, back_step(request), version_of(request));
  // Stored: the original form has no word for copies that are missing.
  if (outcome.done && outcome.partial) report_failure("copy", *key, outcome.problem);
  if (outcome.done) return std::nullopt;
  report_failure("put", *key, outcome.problem);
  return kErrorReplyPrefix + outcome.problem;
}

PeerAnswer ChordNode::answerGet(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  auto outcome = getValue(*key, budget, back_step(request));
  if (!outcome.problem.empty()) report_failure("get", *key, outcome.problem);
  return outcome.value.value_or("null");
}

PeerAnswer ChordNode::answerRemoveKey(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  auto outcome = removeValue(*key, budget, back_step(request), version_of(request));
  if (outcome.done && outcome.partial) report_failure("copy", *key, outcome.problem);
  if (outcome.done) return std::nullopt;
  if (!outcome.reported) report_failure("remove", *key, outcome.problem);
  return kErrorReplyPrefix + outcome.problem;
}

PeerAnswer ChordNode::answerSetSucc(const Request& request, const Budget&) {
  NodePtr n = readPeer(request.getArg("successor"));
  if (!n || !acceptable(n)) return std::nullopt;
  if (request.findArg(kCloserArg)) {
    adoptCloserSuccessor(n);
    return std::nullopt;
  }
  // The successor leaves and names the node after it: it is not taken back
  // from the table of known peers while it says goodbye.
  NodePtr old = getSuccessor();
  if (request.findArg(kLeavingArg) && !isSelf(old) && in_open_arc(old->getId(), getThisNode()->getId(), n->getId())) {
    forgetDeparted(old->getId());
  }
  setSuccessor(n);
  return std::nullopt;
}

PeerAnswer ChordNode::answerSetPred(const Request& request, const Budget&) {
  NodePtr n = readPeer(request.getArg("predecessor"));
  if (!n || !acceptable(n)) return std::nullopt;
  NodePtr old = getPredecessor();
  if (request.findArg(kLeavingArg) && !isSelf(old) && in_open_arc(old->getId(), n->getId(), getThisNode()->getId())) {
    forgetDeparted(old->getId());
  }
  setPredecessor(n);
  return std::nullopt;
}

PeerAnswer ChordNode::answerDigest(const Request& request, const Budget&) {
  auto from = identifier_of(request.getArg("from"), 1 << getSpacesize());
  auto to = identifier_of(request.getArg("to"), 1 << getSpacesize());
  if (!from || !to) return std::nullopt;
  return digestText(digestOf(*replicaStore, static_cast<uint32_t>(*from), static_cast<uint32_t>(*to)));
}

PeerAnswer ChordNode::answerCopies(const Request& request, const Budget&) {
  auto from = identifier_of(request.getArg("from"), 1 << getSpacesize());
  auto to = identifier_of(request.getArg("to"), 1 << getSpacesize());
  if (!from || !to) return std::nullopt;
  std::vector<STORE::FileStore::Listed> copies;
  digestOf(*replicaStore, static_cast<uint32_t>(*from), static_cast<uint32_t>(*to), &copies);
  std::string text;
  for (const auto& c : copies) {
    text += std::to_string(c.version) + (c.removed ? " R " : " K ") + NIMBRET::UTILS::url_encode(c.key) + "\n";
  }
  return text;
}

PeerAnswer ChordNode::answerGetCopy(const Request& request, const Budget&) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  // The newest this node has: a copy, or its own pair (it took the range
  // of a node that stopped answering, which asks for it when it is back).
  auto e = replicaStore->entry(*key);
  if (auto own = store->entry(*key)) {
    if (!e || own->version > e->version) e = std::move(own);
  }
  if (!e) return std::string(1, kFramedAbsent);
  if (e->removed) return kFramedAbsent + std::to_string(e->version);
  return kFramedValue + std::to_string(e->version) + "\n" + e->value;
}

PeerAnswer ChordNode::answerPeers(const Request&, const Budget&) {
  std::string text;
  for (const NodePtr& n : knownPeers().peers()) text += n->toString() + "\n";
  return text;
}

PeerAnswer ChordNode::answerStabilize(const Request& request, const Budget&) {
  // The predecessor as it was before the notification, as /getpred would
  // have said before /notif: the asker takes it as its successor when it
  // lies between them, or as its predecessor when it knows none (a node
  // that just joined). Without a readable node it is a question only.
  const NodePtr before = getPredecessor();
  if (NodePtr n = readPeer(request.getArg("node"))) {
    if (acceptable(n)) notify(n);
  }
  return before->toString() + "\n" + answerGetSuccList(request, Budget::forOperation()).value_or("");
}

PeerAnswer ChordNode::answerGetLocal(const Request& request, const Budget&) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  auto value = localValue(*key);
  return value ? kFramedValue + *value : std::string(1, kFramedAbsent);
}

PeerAnswer ChordNode::answerFetch(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  auto outcome = getValue(*key, budget, back_step(request));
  if (!outcome.problem.empty()) return framedFailure(outcome.problem);
  return outcome.value ? kFramedValue + *outcome.value : std::string(1, kFramedAbsent);
}

PeerAnswer ChordNode::answerStore(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  auto value = request.findArg("value");
  if (!key || !value) return std::nullopt;
  return done_reply(putValue(*key, *value, budget, back_step(request), version_of(request)));
}

PeerAnswer ChordNode::answerErase(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  if (!key) return std::nullopt;
  return done_reply(removeValue(*key, budget, back_step(request), version_of(request)));
}

PeerAnswer ChordNode::answerGetSuccList(const Request&, const Budget&) {
  std::string text;
  for (const NodePtr& n : getSuccessorList()) text += n->toString() + "\n";
  if (text.empty() && !isSelf(getSuccessor())) text = getSuccessor()->toString() + "\n";
  return text;
}

PeerAnswer ChordNode::answerReplica(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  auto value = request.findArg("value");
  auto version = version_of(request);
  if (!key || !value || !version) return framedFailure("a copy needs a key, a value and a version");
  if (budget.spent()) return framedFailure(kExpiredProblem);
  STORE::StoreResult r = replicaStore->write(*key, *value, version);
  return copy_reply(r, *key);
}

PeerAnswer ChordNode::answerUnreplica(const Request& request, const Budget& budget) {
  auto key = request.findArg("key");
  if (!key) return framedFailure("no key");
  if (budget.spent()) return framedFailure(kExpiredProblem);
  if (auto version = version_of(request)) {
    // A removal: its tombstone takes the copy's place.
    return copy_reply(replicaStore->remove(*key, version), *key);
  }
  // Without a version: this node no longer holds copies of the key.
  if (auto e = replicaStore->entry(*key)) {
    if (e->removed) {
      replicaStore->forgetTombstone(*key, e->version);
    } else {
      replicaStore->finishHandOver(*key, true, e->version);
    }
  }
  return std::string(1, kFramedDone);
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
