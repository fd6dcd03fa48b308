#include "nimbret/dht/core/protocols/chord/AbstractChord.h"

#include <sstream>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/events/EventManager.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using NODE::Node;
using UTILS::REQUEST::Request;

namespace {

int id_of(const NodePtr& n) { return static_cast<int>(n->getId()); }

}  // namespace

void AbstractChord::initialize(const std::string& ip, int id, int port) {
  thisNode = std::make_shared<Node>(ip, static_cast<uint32_t>(id), static_cast<uint32_t>(port));
  std::lock_guard<std::mutex> lock(ringMutex);
  successor = thisNode;
  predecessor = thisNode;
  next = 0;
  timeToCheck = 250;
  fingerTable.assign(static_cast<size_t>(spacesize), thisNode);
}

bool AbstractChord::insideRange(int id, int begin, int end) const {
  const int MAXid = 1 << spacesize;
  const int MINid = 0;
  if (begin < end) return begin <= id && id <= end;
  if (begin > end) return (begin <= id && id <= MAXid) || (MINid <= id && id <= end);
  return id == begin;
}

NodePtr AbstractChord::findSuccessor(int id) {
  NodePtr succ = getSuccessor();
  if (insideRange(id, id_of(thisNode) + 1, id_of(succ))) return succ;
  NodePtr pred = closestPrecedingNode(id);
  Request request(getIdentifier(), FINDSUCC);
  request.addArg("id", std::to_string(id));
  return std::make_shared<Node>(sendRequest(request, pred));
}

NodePtr AbstractChord::closestPrecedingNode(int nid) {
  std::lock_guard<std::mutex> lock(ringMutex);
  if (successor == thisNode) return thisNode;
  // Finger 0 is the successor's slot; it is never examined here.
  for (int i = spacesize - 1; i >= 1; --i) {
    const NodePtr& finger = fingerTable[static_cast<size_t>(i)];
    if (insideRange(id_of(finger), id_of(thisNode) + 1, nid - 1)) return finger;
  }
  return successor;
}

std::string AbstractChord::printStatus() const {
  NodePtr pred, succ;
  nodesVector fingers;
  {
    std::lock_guard<std::mutex> lock(ringMutex);
    pred = predecessor;
    succ = successor;
    fingers = fingerTable;
  }
  std::ostringstream out;
  out << getIdentifier() << " on " << thisNode->getIp() << ":" << thisNode->getPort() << "\n";
  out << "<NODE: " << thisNode->getId() << ", PRED: " << pred->getId() << ", SUCC: " << succ->getId()
      << ">\n";
  out << "\tFingers Table: [";
  for (size_t i = 0; i < fingers.size(); ++i) out << (i ? ", " : "") << fingers[i]->getId();
  out << "]\n\n";
  return out.str();
}

NodePtr AbstractChord::getPredecessor() const {
  std::lock_guard<std::mutex> lock(ringMutex);
  return predecessor;
}

NodePtr AbstractChord::getSuccessor() const {
  std::lock_guard<std::mutex> lock(ringMutex);
  return successor;
}

nodesVector AbstractChord::getFingerTable() const {
  std::lock_guard<std::mutex> lock(ringMutex);
  return fingerTable;
}

void AbstractChord::setSuccessor(NodePtr n) {
  std::lock_guard<std::mutex> lock(ringMutex);
  successor = std::move(n);
}

void AbstractChord::setPredecessor(NodePtr n) {
  std::lock_guard<std::mutex> lock(ringMutex);
  predecessor = std::move(n);
}

bool AbstractChord::join(const Node& chord) {
  Request request(getIdentifier(), FINDSUCC);
  request.addArg("overlay_id", getIdentifier());
  request.addArg("id", thisNode->getIdString());
  NodePtr bootstrap = std::make_shared<Node>(chord);
  setSuccessor(std::make_shared<Node>(sendRequest(request, bootstrap)));
  fireEvent("chord join");
  return true;
}

void AbstractChord::stabilize() {
  Request query(getIdentifier(), GETPRED);
  NodePtr x = std::make_shared<Node>(sendRequest(query, getSuccessor()));
  {
    std::lock_guard<std::mutex> lock(ringMutex);
    if (x->getId() != thisNode->getId() &&
        insideRange(id_of(x), id_of(thisNode) + 1, id_of(successor) - 1)) {
      successor = x;
    }
  }
  Request notification(getIdentifier(), NOTIF);
  notification.addArg("node", thisNode->toString());
  sendRequest(notification, getSuccessor());
}

bool AbstractChord::notify(NodePtr node) {
  std::lock_guard<std::mutex> lock(ringMutex);
  if (predecessor->getId() == thisNode->getId() ||
      insideRange(id_of(node), id_of(predecessor) + 1, id_of(thisNode) - 1)) {
    predecessor = std::move(node);
    return true;
  }
  return false;
}

uint32_t AbstractChord::fingerTarget(int index) const {
  auto step = uint32_t{1} << index;
  auto ring = uint32_t{1} << spacesize;
  return (thisNode->getId() + step) % ring;
}

void AbstractChord::fixFingersTable() {
  int index;
  {
    std::lock_guard<std::mutex> lock(ringMutex);
    ++next;
    if (next > spacesize) next = 1;
    index = next - 1;
  }
  NodePtr found = findSuccessor(static_cast<int>(fingerTarget(index)));
  std::lock_guard<std::mutex> lock(ringMutex);
  fingerTable[static_cast<size_t>(index)] = std::move(found);
}

void AbstractChord::checkPredecessor() {
  Request query(getIdentifier(), GETPRED);
  sendRequest(query, getPredecessor());
}

void AbstractChord::replacePointersTo(uint32_t id) {
  std::lock_guard<std::mutex> lock(ringMutex);
  // The last finger is left alone, as peers have always done.
  for (int i = 0; i < spacesize - 1; ++i) {
    NodePtr& finger = fingerTable[static_cast<size_t>(i)];
    if (finger->getId() == id) finger = freshSelf();
  }
  if (predecessor->getId() == id) predecessor = freshSelf();
  if (successor->getId() == id) successor = freshSelf();
}

bool AbstractChord::pointsOnlyToSelf() const {
  const uint32_t self = thisNode->getId();
  std::lock_guard<std::mutex> lock(ringMutex);
  for (int i = 0; i < spacesize - 1; ++i) {
    if (fingerTable[static_cast<size_t>(i)]->getId() != self) return false;
  }
  return predecessor->getId() == self && successor->getId() == self;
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
