// Where a node's put, get and remove are carried out: here, when this
// node holds the key, or on the peer the ring names, within the budget.
//
// Departures from plain forwarding, each to keep a ring from looping or
// answering wrongly while it changes:
// - A node that knows no predecessor but is not alone (it has just joined,
//   or its predecessor died) does not claim every key: it answers what it
//   has a file for and forwards the rest.
// - When the ring names this node for a key that lies before its own
//   predecessor (the asker's successor pointer is older than ours), the
//   predecessor is asked instead, marked as a back step, and answers by
//   itself without forwarding again.
// - For a while after joining, a key this node holds but has no file for
//   is looked up in the successor's store too: the hand-over may not have
//   brought it yet.
// - Peers of this implementation are asked through the framed forms
//   (/fetch, /store, /erase), so a peer that could not carry out the
//   operation in time says so instead of answering "null" or nothing, and
//   the operation is tried again while its budget lasts. Peers that do not
//   know them are asked in the original forms.
#include "nimbret/dht/core/protocols/chord/OperationRunner.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/HeldPairs.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/utils/Reports.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

namespace {

// Marks a store request as a back step (see above). Peers that do not know
// it ignore it.
constexpr char kBackArg[] = "back";
// The version of a pair handed on (see FileStore); peers that do not know it
// ignore it and store the pair as a new write.
constexpr char kVersionArg[] = "version";
constexpr char kJoiningProblem[] = "this node is still joining the ring";
// A silent peer is retried after this pause, with the repaired pointers.
constexpr std::chrono::milliseconds kRetryPause{1000};
// A leaving node hands its pairs on from a list made when it began to
// leave, so it stores no new pair (one would be lost with it): it passes
// every operation to its successor, which takes its range (see
// passOnWhileLeaving). Alone, or asked as a back step, it refuses.
constexpr char kLeavingProblem[] = "this node is leaving the ring";
constexpr char kNoFileProblem[] = "the key cannot name a file";
constexpr char kNoRouteProblem[] = "the node responsible for the key could not be found in time";

}  // namespace

// Adds the requests one operation sent to peers to the node's counts when
// the operation ends, however it ends.
struct OperationRunner::HopCount {
  HopCount(NodeCounters& c, bool counting) : counters(c), counted(counting) {}
  ~HopCount() {
    if (counted) counters.countOperation(count);
  }
  HopCount(const HopCount&) = delete;
  HopCount& operator=(const HopCount&) = delete;
  NodeCounters& counters;
  bool counted;
  int count = 0;
};

namespace {

int framed_code(int code) {
  switch (code) {
    case GET: return FETCH;
    case PUT: return STORE;
    default: return ERASE;
  }
}

// A peer's non-empty reply to a put or remove in the original form: its
// problem, without the wire prefix, or the first line of whatever it said.
std::string problem_in_reply(const std::string& reply) {
  const std::string prefix = kErrorReplyPrefix;
  if (reply.compare(0, prefix.size(), prefix) == 0) return reply.substr(prefix.size());
  return "the peer refused the request: " + reply.substr(0, reply.find_first_of("\r\n"));
}

}  // namespace

// A store operation's outcome from a peer's reply to it.
StoreOutcome OperationRunner::outcome_of(const PeerReply& r) {
  const Status& s = r.status;
  if (s.ok()) return {};
  if (s.code() == Status::kSilent || s.code() == Status::kUnknown) return StoreOutcome::maybe(s.message());
  if (s.code() != Status::kPartial) return s;
  // "N of M: PROBLEM"
  const std::size_t colon = s.message().find(": ");
  StoreOutcome outcome = Status(Status::kPartial, colon == std::string::npos ? s.message() : s.message().substr(colon + 2));
  outcome.held = std::atoi(s.message().c_str());
  return outcome;
}

NodePtr OperationRunner::knownOwner(uint32_t id) const {
  NodePtr owner = node_.knownPeers().ownerOf(id);
  if (!owner || node_.isSelf(owner) || owner->getId() == node_.getThisNode()->getId()) return nullptr;
  // This node lies in [id, owner]: it is closer than any peer it knows.
  if (in_closed_arc(node_.getThisNode()->getId(), id, owner->getId())) return nullptr;
  return node_.ringState().suspect(owner->getId()) ? nullptr : owner;
}

OperationRunner::Route OperationRunner::route(unsigned h, Ownership own, const Budget& budget, bool useKnown, int* hops) {
  if (useKnown && own != Ownership::kMine) {
    if (NodePtr known = knownOwner(h)) return {Route::kPeer, known, false, true};
  }
  NodePtr target = node_.findSuccessor(static_cast<int>(h), budget, hops);
  if (!target) return {Route::kFailed, nullptr, false};
  if (!node_.isSelf(target)) return {Route::kPeer, target, false};
  if (own != Ownership::kNotMine) return {Route::kHere, nullptr, false};
  NodePtr pred = node_.getPredecessor();
  if (pred->getId() == node_.getThisNode()->getId()) return {Route::kHere, nullptr, false};
  return {Route::kPeer, pred, true};
}

OperationRunner::PeerReply OperationRunner::forward(int code, const std::string& key, const std::string* value,
                                        const NodePtr& peer, bool backStep, const Budget& budget,
                                        std::optional<STORE::Version> version) {
  const bool legacy = node_.legacyPeers().contains(peer);
  Request request(node_.getIdentifier(), legacy ? code : framed_code(code));
  request.addArg("key", key);
  if (value != nullptr) request.addArg("value", *value);
  if (backStep) request.addArg(kBackArg, "1");
  if (version) request.addArg(kVersionArg, std::to_string(*version));
  Exchange x = node_.ask(request, peer, budget);
  if (x.silent()) {
    node_.fixBrokenPointers(peer);
    return {x.status, {}};
  }
  if (x.notSent()) return {x.status, {}};
  const std::string& reply = x.reply;
  if (!legacy) {
    if (is_status_line(reply)) {
      // The peer does not know the framed forms: ask it as peers always have.
      node_.legacyPeers().add(peer);
      return forward(code, key, value, peer, backStep, budget, version);
    }
    // A framed reply always has its mark; none at all means the peer died
    // (or dropped the request) while answering.
    if (reply.empty()) return {Status(Status::kSilent, "the peer closed without an answer"), {}};
    switch (reply[0]) {
      case kFramedValue:
        if (code == GET) return {Status(), reply.substr(1)};
        break;
      case kFramedAbsent: return {Status(Status::kNotFound, {}), {}};
      case kFramedDone:
        if (code != GET) return {Status(), {}};
        break;
      case kFramedPartial: return {Status(Status::kPartial, reply.substr(1)), {}};
      case kFramedFailure: return {Status(Status::kRefused, reply.substr(1)), {}};
      case kFramedUnknown: return {Status(Status::kUnknown, reply.substr(1)), {}};
      default: break;
    }
    return {Status(Status::kRefused, "the peer's reply could not be read"), {}};
  }
  if (code == GET) return reply == "null" ? PeerReply{Status(Status::kNotFound, {}), {}} : PeerReply{Status(), reply};
  return reply.empty() ? PeerReply{Status(), {}} : PeerReply{Status(Status::kRefused, problem_in_reply(reply)), {}};
}

OperationRunner::PeerReply OperationRunner::passOnWhileLeaving(int code, const std::string& key, const std::string* value,
                                                   bool backStep, const Budget& budget,
                                                   std::optional<STORE::Version> version) {
  NodePtr succ = node_.getSuccessor();
  if (backStep || node_.isSelf(succ) || succ->getId() == node_.getThisNode()->getId()) {
    return {Status(Status::kNotSent, kLeavingProblem), {}};
  }
  PeerReply r = forward(code, key, value, succ, false, budget, version);
  const Status::Code c = r.status.code();
  if (c == Status::kSilent || c == Status::kNotSent || c == Status::kTooLarge) {
    r.status = Status(c, std::string(kLeavingProblem) + ": " + r.status.message());
  }
  return r;
}

bool OperationRunner::retryAtOnce(const Route& to, const PeerReply& reply, bool& useKnown, int& attempt) {
  if (!to.known) return false;
  useKnown = false;  // once per operation; then the lookup decides
  if (reply.status.code() != Status::kSilent) return false;
  --attempt;  // the peer was only known, not looked up: this try does not count
  return true;
}

// A put, get or remove as run() carries it out.
template <typename Outcome>
struct OperationRunner::Operation {
  int code;  // GET, PUT or REMOVEKEY
  const std::string& key;
  const std::string* value;  // a put's
  std::optional<STORE::Version> version;
  // Carried out here without asking the ring, given what this node knows
  // of its range; nothing when the ring must be asked.
  std::function<std::optional<Outcome>(Ownership)> atHome;
  // Carried out here because the ring named this node.
  std::function<Outcome()> here;
  // A peer's reply that ends the operation, or nothing to go on trying.
  // `maybeDoneThere`: an earlier attempt sent to this same peer went
  // unanswered, so the peer may have carried it out then.
  std::function<std::optional<Outcome>(const PeerReply&, bool maybeDoneThere)> answered;
  // The outcome as it is given back, once an attempt went unanswered or not.
  std::function<Outcome(Outcome, bool maybeDone)> finish;
};

template <typename Outcome>
Outcome OperationRunner::run(const Operation<Outcome>& op, const Budget& budget, bool backStep) {
  const unsigned h = node_.getIntSHA1(op.key);
  HopCount hops(node_.nodeCounters(), !backStep);
  Status problem(Status::kFailed, kNoRouteProblem);
  bool useKnown = true;
  bool maybeDone = false;  // an attempt went unanswered: the peer may have carried it out
  std::vector<std::string> unansweredPeers;  // the peers of those attempts
  for (int attempt = 0; attempt < AbstractChord::kMaxAttempts; ++attempt) {
    const Ownership own = node_.ringState().ownership(h);
    if (std::optional<Outcome> done = op.atHome(own)) return op.finish(std::move(*done), maybeDone);
    Route to = route(h, own, budget, useKnown, &hops.count);
    if (to.kind == Route::kFailed) return op.finish(Outcome(Status(Status::kFailed, kNoRouteProblem)), maybeDone);
    if (to.kind == Route::kHere) return op.finish(op.here(), maybeDone);
    ++hops.count;
    PeerReply r = forward(op.code, op.key, op.value, to.peer, to.backStep, budget, op.version);
    const std::string peer = to.peer->toString();
    const bool maybeDoneThere = std::find(unansweredPeers.begin(), unansweredPeers.end(), peer) != unansweredPeers.end();
    if (std::optional<Outcome> done = op.answered(r, maybeDoneThere)) return op.finish(std::move(*done), maybeDone);
    problem = r.status;
    const bool unanswered = r.status.code() == Status::kSilent || r.status.code() == Status::kUnknown;
    if (unanswered) {
      maybeDone = true;
      unansweredPeers.push_back(peer);
    }
    if (r.status.code() == Status::kNotSent || r.status.code() == Status::kTooLarge) break;
    if (retryAtOnce(to, r, useKnown, attempt)) continue;
    if (unanswered) pauseBeforeRetry(budget);
  }
  return op.finish(Outcome(problem), maybeDone);
}

namespace {

// A put or remove that is not done after an unanswered attempt may have
// been carried out by the peer that did not answer.
StoreOutcome maybe_done(StoreOutcome o, bool maybeDone) {
  return maybeDone && !o.done() ? StoreOutcome::maybe(o.status.message()) : o;
}

}  // namespace

GetOutcome OperationRunner::get(const std::string& key, const Budget& budget, bool backStep) {
  if (!STORE::FileStore::keyHasFile("", key)) return {};  // no node can hold it
  if (node_.stopping()) {
    // Its own pair, while the file is still here, is the one to read.
    if (node_.ringState().ownership(node_.getIntSHA1(key)) == Ownership::kMine) {
      if (auto here = parts_.held->read(key)) return here;
    }
    PeerReply r = passOnWhileLeaving(GET, key, nullptr, backStep, budget, std::nullopt);
    if (r.status.ok()) return GetOutcome(r.value);
    if (r.status.code() == Status::kNotFound) return GetOutcome(std::nullopt);
    return r.status;
  }
  if (!parts_.joinGate.wait(budget.deadline())) return Status(Status::kNotSent, kJoiningProblem);
  const Operation<GetOutcome> op{
      GET, key, nullptr, std::nullopt,
      [&](Ownership own) -> std::optional<GetOutcome> {
        if (own == Ownership::kMine) return GetOutcome(parts_.held->find(key, budget));
        if (own == Ownership::kUnsure || backStep) {
          std::optional<std::string> here = parts_.held->read(key);
          if (here) return GetOutcome(here);
          // Sent back here as the key's node: answer as its node does, with
          // the copies, the holders and a successor that may still hold
          // the key after a join, not from the file alone.
          if (backStep) return GetOutcome(parts_.held->find(key, budget));
        }
        return std::nullopt;
      },
      [&] { return GetOutcome(parts_.held->find(key, budget)); },
      [](const PeerReply& r, bool) -> std::optional<GetOutcome> {
        if (r.status.ok()) return GetOutcome(r.value);
        if (r.status.code() == Status::kNotFound) return GetOutcome(std::nullopt);
        return std::nullopt;
      },
      [](GetOutcome o, bool) { return o; }};
  return run(op, budget, backStep);
}

StoreOutcome OperationRunner::put(const std::string& key, const std::string& value, const Budget& budget,
                                  bool backStep, std::optional<STORE::Version> version) {
  // Refused where the operation enters: no node could store it. (The node
  // that holds the key also checks its own path length.)
  if (!STORE::FileStore::keyHasFile("", key)) return Status(Status::kNoFile, kNoFileProblem);
  if (value.find('\0') != std::string::npos) return Status(Status::kRefused, "the value holds a NUL byte");
  if (node_.stopping()) {
    PeerReply r = passOnWhileLeaving(PUT, key, &value, backStep, budget, version);
    return outcome_of(r);
  }
  if (!parts_.joinGate.wait(budget.deadline())) return Status(Status::kNotSent, kJoiningProblem);
  const Operation<StoreOutcome> op{
      PUT, key, &value, version,
      [&](Ownership own) -> std::optional<StoreOutcome> {
        if (own == Ownership::kMine || (backStep && own == Ownership::kUnsure)) {
          return parts_.held->write(key, value, version, budget);
        }
        if (backStep) return Status(Status::kRefused, "the key belongs neither to this node nor to the node that asked");
        return std::nullopt;
      },
      [&] { return parts_.held->write(key, value, version, budget); },
      [](const PeerReply& r, bool) -> std::optional<StoreOutcome> {
        if (r.status.done()) return outcome_of(r);
        return std::nullopt;
      },
      maybe_done};
  return run(op, budget, backStep);
}

StoreOutcome OperationRunner::remove(const std::string& key, const Budget& budget, bool backStep,
                                     std::optional<STORE::Version> version) {
  if (!STORE::FileStore::keyHasFile("", key)) return parts_.held->remove(key);  // fails as a missing file does
  if (node_.stopping()) {
    PeerReply r = passOnWhileLeaving(REMOVEKEY, key, nullptr, backStep, budget, version);
    return outcome_of(r);
  }
  if (!parts_.joinGate.wait(budget.deadline())) return Status(Status::kNotSent, kJoiningProblem);
  const Operation<StoreOutcome> op{
      REMOVEKEY, key, nullptr, version,
      [&](Ownership own) -> std::optional<StoreOutcome> {
        if (own == Ownership::kMine || backStep || (own == Ownership::kUnsure && parts_.held->read(key))) {
          return parts_.held->remove(key, budget, version);
        }
        return std::nullopt;
      },
      [&] { return parts_.held->remove(key, budget, version); },
      [](const PeerReply& r, bool maybeDoneThere) -> std::optional<StoreOutcome> {
        if (r.status.done()) return outcome_of(r);
        // The peer that did not answer before finds no key now: that attempt
        // may have removed it, or the peer was only slow and never held it
        // (it took a silent owner's place without the pair, which comes back
        // with the owner). Not a refusal, and not known to be done.
        if (r.status.code() == Status::kRefused && maybeDoneThere && r.status.message() == STORE::kNoSuchKeyProblem) {
          return StoreOutcome::maybe("the node that did not answer before now finds no such key");
        }
        return std::nullopt;
      },
      maybe_done};
  return run(op, budget, backStep);
}

OperationRunner::OperationRunner(ChordNode& node, NodeParts& parts) : node_(node), parts_(parts) {}

void OperationRunner::pauseBeforeRetry(const Budget& budget) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget.left()) - Budget::kHopMargin;
  parts_.stopSignal.sleepFor(std::min<std::chrono::milliseconds>(kRetryPause, std::max(left, std::chrono::milliseconds(0))));
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
