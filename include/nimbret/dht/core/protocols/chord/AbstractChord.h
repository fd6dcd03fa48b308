// One peer's view of the ring (513 identifiers, 0 to 512): its own
// descriptor, successor, predecessor and nine fingers, the lookup of the
// peer responsible for an identifier, and the maintenance steps.
//
// Differences from textbook Chord: no successor list (a silent successor is
// repaired by pointing at ourselves until maintenance finds another), the
// identifier space has 513 values while finger targets wrap at 512, and
// interval tests are closed on both ends (callers pass bound +/- 1).
//
// Threads: the console, the maintenance thread and the HTTP workers all use
// one instance. The pointers and fingers are guarded by ringMutex and read
// into local shared_ptr copies; ringMutex is never held across a request to
// a peer (a node asks itself, and its own server thread needs the lock).
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_ABSTRACTCHORD_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_ABSTRACTCHORD_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nimbret/dht/core/node/Node.h"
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
  // Sets up a lone peer: successor, predecessor and every finger are us.
  void initialize(const std::string& ip, int id, int port);

  NodePtr findSuccessor(int id);
  NodePtr closestPrecedingNode(int nid);
  // Closed ring interval [begin, end]; begin > end wraps past 512.
  bool insideRange(int id, int begin, int end) const;
  std::string printStatus() const;

  NodePtr getThisNode() const override { return thisNode; }
  NodePtr getPredecessor() const;
  NodePtr getSuccessor() const;
  nodesVector getFingerTable() const;
  void setSuccessor(NodePtr n);
  void setPredecessor(NodePtr n);
  int getTimeToCheck() const { return timeToCheck; }
  int getSpacesize() const { return spacesize; }

  // Maintenance.
  bool join(const NODE::Node& chord);
  void stabilize();
  // Adopts `node` as predecessor when it is closer; true when it did.
  bool notify(NodePtr node);
  void fixFingersTable();
  void checkPredecessor();
  // The identifier finger `index` (from 0) aims at.
  uint32_t fingerTarget(int index) const;

  // Pointer repair after `id` did not answer: every finger but the last,
  // the predecessor and the successor that carry `id` become fresh
  // descriptors of this peer.
  void replacePointersTo(uint32_t id);
  // True when every finger but the last, the predecessor and the successor
  // carry this peer's identifier.
  bool pointsOnlyToSelf() const;

  // Events.
  void listener() {}
  void attachToEvent(std::string event);
  void fireEvent(std::string event);

  virtual void checkStable() = 0;
  // The peer's reply text; never fails visibly (see ChordNode).
  virtual std::string sendRequest(const UTILS::REQUEST::Request& request, NodePtr destination) = 0;

 protected:
  NodePtr freshSelf() const { return std::make_shared<NODE::Node>(thisNode->toString()); }

  NodePtr thisNode;  // set once by initialize, then read-only
  mutable std::mutex ringMutex;  // guards predecessor, successor, fingerTable, next
  NodePtr predecessor;
  NodePtr successor;
  nodesVector fingerTable;
  int next = 0;
  int timeToCheck = 250;  // microseconds per slice of the pause between rounds
  int spacesize = 9;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_ABSTRACTCHORD_H
