// One peer's view of the ring (513 identifiers, 0 to 512): its own
// descriptor, successor, predecessor and nine fingers, the lookup of the
// peer responsible for an identifier, and the maintenance steps.
//
// Differences from the original Chord paper, after Zave's corrections
// ("Reasoning about identifier spaces: how to make Chord correct", 2017):
// - Each node keeps its next r live successors (successor_list_size), taken
//   every round from its successor's own list; a silent successor is
//   replaced by the next live entry of that list (then by the first finger
//   past it), never by the node itself while any entry answers.
// - A node adopts its successor's predecessor only when that peer is
//   between them and has not just failed to answer (suspects); it adopts a
//   notifying peer as predecessor when it knows none or the peer is closer.
// - A stabilisation step is one request to a successor of this
//   implementation (/stabilize: the notification, answered with the
//   successor's predecessor and successor list) instead of three; a peer
//   of the original protocol is asked with /getpred and /notif.
// - A node compares its pointers with its table of known peers: a known
//   peer between it and its successor or predecessor is asked, and taken
//   when it answers. Fingers are read off that table; a lookup is sent
//   only for a target the table knows nothing about.
// - A node that repairs left alone asks peers it gave up on for its
//   successor (a partition heals; the paper's ring stays split).
// - The identifier space has 513 values while finger targets wrap at 512.
//   insideRange is the design's closed interval; the node's own tests use
//   the open and half-open arcs of RingArc.h, which stay right between
//   neighbouring identifiers.
// - A peer that did not answer is passed over by lookups and not adopted
//   again for kSuspectFor, so a stalled peer costs one timeout per node
//   rather than one per request.
//
// Every question to a peer goes through ask() with a Budget, so a lookup
// ends within its deadline and hop count whatever the peers do; a peer is
// never asked over the network when it is this node (it answers itself),
// and descriptors from peers are read strictly (readPeer) before they may
// enter the ring state.
//
// Threads: the console, the maintenance thread and the HTTP workers all use
// one instance. The pointers and fingers are kept by RingState under its one
// lock and read into local shared_ptr copies; that lock is never held across
// a request to a peer (a node asks itself, and its own server thread needs
// the lock).
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_ABSTRACTCHORD_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_ABSTRACTCHORD_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/dht/core/protocols/chord/Budget.h"
#include "nimbret/dht/core/protocols/chord/Exchange.h"
#include "nimbret/dht/core/protocols/chord/LegacyPeers.h"
#include "nimbret/dht/core/protocols/chord/NodeCounters.h"
#include "nimbret/dht/core/protocols/chord/PeerTable.h"
#include "nimbret/dht/core/protocols/chord/RingSearch.h"
#include "nimbret/dht/core/protocols/chord/RingState.h"
#include "nimbret/dht/core/transport/IOverlay.h"
#include "nimbret/dht/utils/request/Request.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

typedef std::shared_ptr<NODE::Node> NodePtr;
typedef std::vector<NodePtr> nodesVector;

class AbstractChord : public TRANSPORT::IOverlay {
 public:
  // How often one operation tries again after a peer did not answer.
  static constexpr int kMaxAttempts = 3;
  // Successors a stabilisation round may walk past to reach its place.
  static constexpr int kStabilizeSteps = 8;
  static constexpr std::chrono::seconds kSuspectFor = RingState::kSuspectFor;
  static constexpr unsigned kRingSize = 513;  // identifiers 0 to 512
  // Longest successor list a node keeps (successor_list_size), and so the
  // most node texts read from a peer's list.
  static constexpr std::size_t kMaxSuccessorList = 16;

  // Sets up a lone peer: successor, predecessor and every finger are us.
  void initialize(const std::string& ip, int id, int port);

  // The peer responsible for `id`, or null when `id` is no identifier (not
  // 0 to 512) or no answer could be had within `budget`. Adds the number of
  // peers it asked to `*asked` when given.
  NodePtr findSuccessor(int id, const Budget& budget = Budget::forOperation(), int* asked = nullptr);
  const PeerTable& knownPeers() const { return peerTable; }
  NodeCounters& nodeCounters() { return counters; }
  NodePtr closestPrecedingNode(int nid);
  // Closed ring interval [begin, end]; begin > end wraps past 512. Kept as
  // the design gives it; the node itself tests arcs with RingArc.h.
  bool insideRange(int id, int begin, int end) const;
  std::string printStatus() const;

  NodePtr getThisNode() const override { return thisNode; }
  NodePtr getPredecessor() const;
  NodePtr getSuccessor() const;
  void setSuccessor(NodePtr n);
  void setPredecessor(NodePtr n);
  int getTimeToCheck() const { return timeToCheck; }
  // The pointers, the successor list, the fingers and the suspects (see
  // RingState); the design's getters and setters above read and write them.
  RingState& ringState() { return pointers; }

  // Maintenance.
  // Enters the ring through `chord`. False only when the ring already has
  // another node with this node's identifier (ringState().colliding() names it);
  // an unreachable bootstrap leaves the node alone and gives true.
  // ChordNode's own join does this first, then what a node with keys needs.
  virtual bool join(const NODE::Node& chord);
  // One stabilisation step; true when it also learned a predecessor this
  // node had none of (the successor's predecessor, which precedes us).
  // ChordNode's own stabilize does this first, then hands keys over.
  virtual bool stabilize();
  // Asks a known peer that lies between this node and its successor, or
  // between its predecessor and this node, whether it is there, and takes
  // it when it answers (one peer each way, and only when the pointers and
  // the table disagree).
  void checkPointers(const Budget& budget);
  // Points every finger at the known peer responsible for its target (see
  // PeerTable), without asking anyone.
  void refreshFingersFromTable();
  // `id` left the ring (a neighbour's leave named the node after it): it is
  // passed over and out of the table for a while, as a silent peer is,
  // without counting as a repair.
  void forgetDeparted(uint32_t id);
  // Adopts `node` as predecessor when it is closer; true when it did (and
  // then tookPredecessor has run).
  bool notify(NodePtr node);
  // Takes `n` as successor when it lies between this node and its
  // successor (or none is known); true when it did.
  bool adoptCloserSuccessor(const NodePtr& n);
  void fixFingersTable();
  void checkPredecessor();
  // Pointer repair after `id` did not answer: every finger but the last, the
  // predecessor and the successor that carry `id` become fresh descriptors of
  // this peer; a replaced successor is then the first finger that is neither
  // `id` nor this peer, when there is one.
  void replacePointersTo(uint32_t id);
  // How the node finds its ring and the peers in it (see RingSearch).
  RingSearch& ringSearch() { return search; }
  // Adds a peer some reply named to the table of known peers (not this
  // node, not another address with this node's identifier).
  void learnPeer(const NodePtr& n);

  // A peer's node text read strictly: "ID@ADDRESS:PORT" exactly as a node
  // writes it, ID 0 to 512, a host name or dotted address, PORT 1 to 65535.
  // Null for anything else.
  NodePtr readPeer(const std::string& text) const;
  // Whether `n` may enter the ring state: not another address with this
  // node's identifier (such a node is reported once and ignored).
  bool acceptable(const NodePtr& n) const;
  // Whether `n` is this node (same address text and port).
  bool isSelf(const NodePtr& n) const;
  // Peers that speak only the original protocol (see LegacyPeers).
  LegacyPeers& legacyPeers() { return legacyNodes; }

  // Events.
  void listener() {}
  void attachToEvent(std::string event);
  void fireEvent(std::string event);

  virtual void checkStable() = 0;
  // The peer's reply text; never fails visibly (see ChordNode).
  virtual std::string sendRequest(const UTILS::REQUEST::Request& request, NodePtr destination) = 0;
  // One attempt at `destination` within `budget`; this node answers itself
  // when it is the destination. Makes no repair.
  virtual Exchange ask(const UTILS::REQUEST::Request& request, const NodePtr& destination,
                       const Budget& budget) = 0;

 protected:
  // The budget of one maintenance step.
  Budget maintenanceBudget() const { return Budget::forMaintenance(maintenanceStopFd); }
  // Something outside the maintenance rounds changed the ring state or
  // found a peer silent: the next round should come at once.
  virtual void wakeMaintenance() {}
  // A notification made `taken` the predecessor (or confirmed it) in place
  // of `replaced`. Runs on every path that takes a notification, without
  // the ring lock.
  virtual void tookPredecessor(const NodePtr& /*taken*/, const NodePtr& /*replaced*/) {}

  NodePtr thisNode;  // set once by initialize, then read-only
  // A descriptor that becomes readable when the node stops, so maintenance
  // steps end at once; -1: none. Set once, before the node is shared.
  int maintenanceStopFd = -1;
  int timeToCheck = 250;  // microseconds per slice of the pause between rounds
  int spacesize = 9;
  PeerTable peerTable;  // every peer heard of; locks itself (taken after the ring's lock, never before)
  NodeCounters counters;  // atomics; no lock
  RingState pointers;  // the pointers and suspects; locks itself
  RingSearch search{*this};  // locks itself (taken after the ring's lock, never before)
  LegacyPeers legacyNodes;  // locks itself
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_ABSTRACTCHORD_H
