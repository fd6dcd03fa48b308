#include "nimbret/dht/core/protocols/chord/AbstractChord.h"

#include <algorithm>
#include <random>
#include <sstream>
#include <thread>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/events/EventManager.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using NODE::Node;
using UTILS::REQUEST::Request;

namespace {

// The pause before a node that found no bootstrap peer goes on alone.
constexpr std::chrono::seconds kJoinRetryPause{1};
constexpr int kMaxPort = 65535;
constexpr std::size_t kMaxHostText = 253;

uint32_t id_of(const NodePtr& n) { return n->getId(); }

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// The successors `succ` named in `lines` (node texts, one a line, nearest
// first), after `succ` itself; never this node.
nodesVector successors_named_by(const AbstractChord& node, const NodePtr& succ, const std::string& lines) {
  const uint32_t self = node.getThisNode()->getId();
  nodesVector list{succ};
  std::istringstream in(lines);
  // A successor names at most its own list; more lines are not read.
  for (std::string line; list.size() <= AbstractChord::kMaxSuccessorList && std::getline(in, line);) {
    NodePtr n = node.readPeer(line);
    if (!n || node.isSelf(n) || n->getId() == self || !node.acceptable(n)) continue;
    bool known = false;
    for (const NodePtr& m : list) known = known || m->getId() == n->getId();
    if (!known) list.push_back(n);
  }
  return list;
}

}  // namespace

void AbstractChord::initialize(const std::string& ip, int id, int port) {
  thisNode = std::make_shared<Node>(ip, static_cast<uint32_t>(id), static_cast<uint32_t>(port));
  timeToCheck = 250;
  pointers.initialize(thisNode, spacesize);
}

bool AbstractChord::insideRange(int id, int begin, int end) const {
  const int MAXid = 1 << spacesize;
  const int MINid = 0;
  if (begin < end) return begin <= id && id <= end;
  if (begin > end) return (begin <= id && id <= MAXid) || (MINid <= id && id <= end);
  return id == begin;
}

NodePtr AbstractChord::findSuccessor(int id, const Budget& budget, int* asked) {
  if (id < 0 || id > (1 << spacesize)) return nullptr;
  std::vector<uint32_t> silent;  // peers that did not answer this lookup
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    NodePtr succ = getSuccessor();
    NodePtr known = getPredecessor();
    // Our own successor while a predecessor is known means the successor
    // was lost, not that we are alone: then we hold only (predecessor, us]
    // and ask around for the rest instead of answering for the whole ring.
    const bool lost = succ->getId() == thisNode->getId() && known->getId() != thisNode->getId();
    const auto target = static_cast<uint32_t>(id);
    if (lost && in_half_open_arc(target, id_of(known), thisNode->getId())) return thisNode;
    if (!lost && in_half_open_arc(target, thisNode->getId(), id_of(succ))) return succ;
    NodePtr pred = pointers.closestPreceding(id, silent);
    // Never ask ourselves: with no closer finger, the successor is next,
    // or, with the successor lost, the predecessor.
    if (pred->getId() == thisNode->getId()) pred = lost ? known : succ;
    if (budget.spent()) return nullptr;
    Request request(getIdentifier(), FINDSUCC);
    request.addArg("id", std::to_string(id));
    if (!isSelf(pred)) {
      counters.countLookupRequest();
      if (asked != nullptr) ++*asked;
    }
    Exchange x = ask(request, pred, budget);
    if (x.ok()) {
      NodePtr found = readPeer(x.reply);
      if (found && !acceptable(found)) return nullptr;
      if (found) {
        learnPeer(found);
        return found;
      }
      // An empty or malformed reply: the peer could not say within its
      // budget, typically because a peer behind it went silent, which it
      // has repaired by now. Ask again while time is left.
      continue;
    }
    if (x.notSent()) return nullptr;
    // Silent: repaired, and skipped by the next attempt (the repair leaves
    // the last finger as it is).
    replacePointersTo(pred->getId());
    silent.push_back(pred->getId());
  }
  return nullptr;
}

void AbstractChord::learnPeer(const NodePtr& n) {
  if (n && !isSelf(n) && n->getId() != thisNode->getId()) peerTable.learn(n);
}

NodePtr AbstractChord::closestPrecedingNode(int nid) { return pointers.closestPreceding(nid, {}); }

std::string AbstractChord::printStatus() const {
  const NodePtr pred = pointers.predecessor();
  const NodePtr succ = pointers.successor();
  const nodesVector fingers = pointers.fingers();
  std::ostringstream out;
  out << getIdentifier() << " on " << thisNode->getIp() << ":" << thisNode->getPort() << "\n";
  out << "<NODE: " << thisNode->getId() << ", PRED: " << pred->getId() << ", SUCC: " << succ->getId()
      << ">\n";
  out << "\tFingers Table: [";
  for (size_t i = 0; i < fingers.size(); ++i) out << (i ? ", " : "") << fingers[i]->getId();
  out << "]\n\n";
  return out.str();
}

NodePtr AbstractChord::getPredecessor() const { return pointers.predecessor(); }

NodePtr AbstractChord::getSuccessor() const { return pointers.successor(); }

void AbstractChord::setSuccessor(NodePtr n) {
  learnPeer(n);
  pointers.setSuccessor(std::move(n));
  wakeMaintenance();
}

void AbstractChord::setPredecessor(NodePtr n) {
  learnPeer(n);
  pointers.setPredecessor(std::move(n));
  wakeMaintenance();
}

bool AbstractChord::join(const Node& chord) {
  Request request(getIdentifier(), FINDSUCC);
  request.addArg("overlay_id", getIdentifier());
  request.addArg("id", thisNode->getIdString());
  // Names the joining node, so the bootstrap node knows it from now on
  // (nodes of the original protocol ignore it).
  request.addArg("node", thisNode->toString());
  NodePtr bootstrap = std::make_shared<Node>(chord);
  const Budget budget = Budget::forOperation();
  std::string problem;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Exchange x = ask(request, bootstrap, budget);
    NodePtr found = x.ok() ? readPeer(x.reply) : nullptr;
    if (found && found->getId() == thisNode->getId() && !isSelf(found)) {
      // Two nodes with one identifier would split its keys between them:
      // refuse before any other node has heard of this one.
      pointers.setColliding(found);
      return false;
    }
    if (found) {
      setSuccessor(found);
      NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kInfo, "joined the ring through " + bootstrap->toString() +
                                                                      ": successor " + found->toString());
      fireEvent("chord join");
      return true;
    }
    problem = x.ok() ? "it found no successor for this node" : x.status.message();
    std::this_thread::sleep_for(kJoinRetryPause);
    if (x.silent()) break;  // nobody there: stay alone, as peers always have
  }
  // Nobody there yet (boards boot in any order): the maintenance thread
  // keeps asking it, and the peers of an earlier run, until one answers.
  search.seek({bootstrap}, true);
  const std::size_t others = search.kept() - 1;
  NIMBRET::UTILS::report_problem("join", "could not join through " + chord.getIp() + ":" +
                                              std::to_string(chord.getPort()) + " (" + problem +
                                              "); this node keeps trying through it" +
                                              (others > 0 ? " and " + std::to_string(others) + " other known peer" +
                                                                (others == 1 ? "" : "s")
                                                          : std::string()) +
                                              ", and serves alone meanwhile");
  fireEvent("chord join");
  return true;
}

bool AbstractChord::stabilize() {
  const Budget budget = maintenanceBudget();
  if (pointers.alone()) {
    search.findAgain(budget);
  } else {
    if (search.lookBeyond(budget)) wakeMaintenance();
  }
  NodePtr succ = getSuccessor();
  bool learned = false;
  // Walks on while the successor names a closer one, so a node that joined
  // through a stale view reaches its place in one round, not one step a round.
  for (int step = 0; step < kStabilizeSteps && !budget.spent(); ++step) {
    // A node of this implementation takes the notification and answers with
    // its predecessor (after it) and its successor list, in one request;
    // one of the original protocol is asked for its predecessor here and
    // notified below.
    const bool legacy = legacyNodes.contains(succ);
    Request query(getIdentifier(), legacy ? GETPRED : STABILIZE);
    if (!legacy) query.addArg("node", thisNode->toString());
    Exchange x = ask(query, succ, budget);
    if (x.silent()) {
      replacePointersTo(succ->getId());
      succ = getSuccessor();
      if (isSelf(succ) || succ->getId() == thisNode->getId()) return learned;
      continue;  // the next live successor, in this same round
    }
    if (!x.ok()) return learned;
    pointers.successorAnswered();
    if (!legacy && is_status_line(x.reply)) {
      legacyNodes.add(succ);
      continue;
    }
    const std::string first = x.reply.substr(0, x.reply.find('\n'));
    const std::string rest = first.size() < x.reply.size() ? x.reply.substr(first.size() + 1) : std::string();
    NodePtr p = readPeer(first);
    bool closer = false;
    if (p && !isSelf(p) && p->getId() != thisNode->getId() && acceptable(p)) {
      learnPeer(p);
      switch (pointers.successorNamed(p)) {
        case RingState::Named::kCloserSuccessor: closer = true; break;
        case RingState::Named::kPredecessor: learned = true; break;
        case RingState::Named::kNothing: break;
      }
    }
    if (closer) {
      succ = p;
      continue;
    }
    if (legacy) {
      Request notification(getIdentifier(), NOTIF);
      notification.addArg("node", thisNode->toString());
      if (ask(notification, succ, budget).silent()) replacePointersTo(succ->getId());
      // A node of the original protocol keeps no successor list.
      learnPeer(succ);
      pointers.keepSuccessorList(succ, {succ}, false);
    } else {
      const nodesVector named = successors_named_by(*this, succ, rest);
      for (const NodePtr& n : named) learnPeer(n);
      pointers.keepSuccessorList(succ, named, true);
    }
    break;
  }
  return learned;
}

void AbstractChord::checkPointers(const Budget& budget) {
  const uint32_t self = thisNode->getId();
  auto unknownToUs = [&](const NodePtr& n) {
    if (!n || isSelf(n) || n->getId() == self) return false;
    return !pointers.suspect(n->getId());
  };
  // A known peer after this node and before its successor: its predecessor
  // says whether it is in the ring (and names a peer between us, if any).
  NodePtr succ = getSuccessor();
  NodePtr after = peerTable.ownerOf((self + 1) % kRingSize);
  if (!isSelf(succ) && unknownToUs(after) && in_open_arc(after->getId(), self, succ->getId())) {
    Request query(getIdentifier(), GETPRED);
    Exchange x = ask(query, after, budget);
    if (x.silent()) {
      replacePointersTo(after->getId());
    } else if (x.ok()) {
      NodePtr between = readPeer(x.reply);
      if (between && acceptable(between) && in_open_arc(between->getId(), self, after->getId())) {
        learnPeer(between);  // checked in its turn next round
      } else {
        adoptCloserSuccessor(after);
      }
    }
  }
  // A known peer after the predecessor and before this node: its successor
  // says whether we are next after it.
  NodePtr pred = getPredecessor();
  NodePtr before = peerTable.before(self);
  if (!isSelf(getSuccessor()) && unknownToUs(before) && in_open_arc(before->getId(), pred->getId(), self)) {
    Request query(getIdentifier(), FINDSUCC);
    query.addArg("id", std::to_string((before->getId() + 1) % kRingSize));
    Exchange x = ask(query, before, budget);
    if (x.silent()) {
      replacePointersTo(before->getId());
      return;
    }
    NodePtr itsSuccessor = x.ok() ? readPeer(x.reply) : nullptr;
    if (!itsSuccessor || !acceptable(itsSuccessor)) return;
    if (isSelf(itsSuccessor)) {
      notify(before);
    } else if (in_open_arc(itsSuccessor->getId(), before->getId(), self)) {
      learnPeer(itsSuccessor);
    } else {
      // It passes over us: tell it, as a node that takes a closer
      // predecessor tells the one it replaced.
      Request hint(getIdentifier(), SETSUCC);
      hint.addArg("successor", thisNode->toString());
      hint.addArg("closer", "1");
      ask(hint, before, budget);
    }
  }
}

void AbstractChord::refreshFingersFromTable() {
  NodePtr succ = getSuccessor();
  for (int i = 0; i < spacesize; ++i) {
    const uint32_t target = pointers.fingerTarget(i);
    // The nearest of this node, its successor and the known peers at or
    // after the target.
    NodePtr best = thisNode;
    for (const NodePtr& n : {succ, peerTable.ownerOf(target)}) {
      if (n && ring_distance(target, n->getId()) < ring_distance(target, best->getId())) best = n;
    }
    pointers.offerFinger(static_cast<std::size_t>(i), best);
  }
}

void AbstractChord::forgetDeparted(uint32_t id) {
  if (id == thisNode->getId()) return;
  const auto until = std::chrono::steady_clock::now() + kSuspectFor;
  pointers.forget(id, until);
  peerTable.forget(id, until);
}

bool AbstractChord::notify(NodePtr node) {
  if (!acceptable(node)) return false;
  learnPeer(node);  // a node that speaks to us is in the ring
  const RingState::Notified n = pointers.notified(node);
  if (n.changed || n.doubt) wakeMaintenance();
  if (n.accepted) tookPredecessor(node, n.replaced);
  return n.accepted;
}

bool AbstractChord::adoptCloserSuccessor(const NodePtr& n) {
  if (!acceptable(n) || isSelf(n) || n->getId() == thisNode->getId()) return false;
  learnPeer(n);
  if (!pointers.takeSuccessorBetween(n, true, true)) return false;
  wakeMaintenance();
  return true;
}

void AbstractChord::fixFingersTable() {
  const int index = pointers.nextFingerIndex();
  // The table of known peers answers without a request when it knows a
  // peer at or after the target; a lookup that fails keeps the old finger
  // until the next refresh.
  const uint32_t target = pointers.fingerTarget(index);
  NodePtr found = peerTable.ownerOf(target);
  if (found && in_closed_arc(thisNode->getId(), target, found->getId())) found = thisNode;
  if (!found) found = findSuccessor(static_cast<int>(target), maintenanceBudget());
  if (!found) return;
  pointers.setFinger(static_cast<std::size_t>(index), std::move(found));
}

void AbstractChord::checkPredecessor() {
  NodePtr pred = getPredecessor();
  if (pred->getId() == thisNode->getId()) return;  // none known: nothing to check
  Request query(getIdentifier(), GETPRED);
  if (ask(query, pred, maintenanceBudget()).silent()) replacePointersTo(pred->getId());
}

void AbstractChord::replacePointersTo(uint32_t id) {
  if (id == thisNode->getId()) return;  // we never give up on ourselves
  counters.countRepairedPeer();
  wakeMaintenance();
  const RingState::GivenUp g = pointers.giveUp(id);
  // The pointer that carried it is kept where a node left alone looks for
  // the ring again.
  if (g.lost && !isSelf(g.lost)) search.remember(g.lost);
  peerTable.forget(id, g.until);
  // A neighbour given up on is a ring event; a finger or a peer of the
  // table is routine.
  if (g.neighbour) {
    NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kWarning,
                             "gave up on peer " + std::to_string(id) + " (it did not answer): successor " +
                                 g.successor + ", predecessor " + g.predecessor);
  }
}

NodePtr AbstractChord::readPeer(const std::string& text) const {
  auto n = std::make_shared<Node>(text);
  // Only the exact form a node writes: no stray text, no leading zeros in the port.
  if (n->toString() != text) return nullptr;
  const std::string idText = n->getIdString();
  if (!NIMBRET::UTILS::read_decimal(idText, 3) || n->getId() > (1u << spacesize)) {
    return nullptr;
  }
  const std::string host = n->getIp();
  if (host.empty() || host.size() > kMaxHostText) return nullptr;
  for (char c : host) {
    if (!host_char(c)) return nullptr;
  }
  if (n->getPort() < 1 || n->getPort() > kMaxPort) return nullptr;
  return n;
}

bool AbstractChord::acceptable(const NodePtr& n) const {
  if (n->getId() != thisNode->getId() || isSelf(n)) return true;
  const std::string other = n->getIp() + ":" + std::to_string(n->getPort());
  NIMBRET::UTILS::report_once("collision " + other,
                              "ignoring " + other + ": it claims identifier " + thisNode->getIdString() +
                                  ", which is this node's (" + thisNode->getIp() + ":" +
                                  std::to_string(thisNode->getPort()) + ")");
  return false;
}

bool AbstractChord::isSelf(const NodePtr& n) const {
  return n == thisNode || (n->getPort() == thisNode->getPort() && n->getIp() == thisNode->getIp());
}

void AbstractChord::attachToEvent(std::string event) {
  NIMBRET::EVENTS::EventManager::Instance()->subscribe(event, this, &AbstractChord::listener);
}

void AbstractChord::fireEvent(std::string event) {
  NIMBRET::EVENTS::EventManager::Instance()->execute(event);
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
