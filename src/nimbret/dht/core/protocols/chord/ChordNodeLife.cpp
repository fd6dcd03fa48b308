// The node's life as its service manager and its operator see it: the
// peers it remembers across restarts, whether it is ready, and what it
// tells systemd.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/ServiceNotifier.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

namespace {

// A successor that has not answered for this long makes the node not ready
// (the maintenance rounds ask it at least every 0.6 s).
constexpr std::chrono::seconds kSuccessorQuiet{5};

}  // namespace

void ChordNode::loadPeersFile() {
  std::vector<NodePtr> peers;
  std::vector<std::string> kept;
  for (const std::string& line : peersFile.load(RingSearch::kLostPeersKept)) {
    NodePtr n = readPeer(line);
    if (!n || isSelf(n) || n->getId() == getThisNode()->getId()) continue;
    peers.push_back(n);
    kept.push_back(n->toString());
  }
  peersFile.loaded(kept);
  if (!peers.empty()) search.seek(peers, false);
}

void ChordNode::keepPeersFile() {
  std::vector<std::string> texts;
  auto add = [&](const NodePtr& n) {
    if (!n || isSelf(n) || n->getId() == getThisNode()->getId() || texts.size() >= RingSearch::kLostPeersKept) return;
    const std::string t = n->toString();
    if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
  };
  // The neighbours first: they are the likeliest to be back.
  add(getSuccessor());
  add(getPredecessor());
  for (const NodePtr& n : pointers.successorList()) add(n);
  for (const NodePtr& n : knownPeers().peers()) add(n);
  if (!peersFile.keep(texts, std::chrono::steady_clock::now())) {
    NIMBRET::UTILS::report_once("peers file",
                                "cannot write " + peersFile.path() + ".tmp: the node will not remember its peers");
  }
}

std::string ChordNode::readiness() const {
  if (stopping()) return "leaving the ring";
  if (joinGate.joining()) return "joining the ring";
  if (search.waitingToJoin()) return "not in a ring yet: still looking for one through its bootstrap and known peers";
  const NodePtr succ = getSuccessor();
  if (succ->getId() == getThisNode()->getId()) return "";  // alone by choice
  const auto heard = pointers.successorAnsweredAt();
  const auto quiet = std::chrono::steady_clock::now() -
                     std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heard));
  if (heard == 0 || quiet > kSuccessorQuiet) {
    return "its successor " + succ->toString() + " has not answered for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()) + " s";
  }
  return "";
}

void ChordNode::tellServiceManager() {
  if (!toldReady && readiness().empty()) {
    toldReady = true;
    NIMBRET::UTILS::notify_service("READY=1");
  }
  const std::string status =
      "STATUS=successor " + getSuccessor()->toString() + ", predecessor " + getPredecessor()->toString();
  if (status != toldStatus) {
    toldStatus = status;
    NIMBRET::UTILS::notify_service(status);
  }
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
