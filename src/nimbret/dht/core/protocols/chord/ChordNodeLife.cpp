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
// The peers file is written at most this often, and only when it changes.
constexpr std::chrono::seconds kPeersFileEvery{5};
// Longest line read from the peers file (a node text is far shorter).
constexpr std::size_t kMaxPeerLine = 300;

}  // namespace

void ChordNode::loadPeersFile() {
  std::ifstream in(peersFile);
  std::vector<NodePtr> peers;
  std::string line;
  while (peers.size() < kLostPeersKept && std::getline(in, line)) {
    if (line.size() > kMaxPeerLine) continue;
    NodePtr n = readPeer(line);
    if (n && !isSelf(n) && n->getId() != getThisNode()->getId()) peers.push_back(n);
  }
  peersWritten.clear();
  for (const NodePtr& n : peers) peersWritten += n->toString() + "\n";
  if (!peers.empty()) seekRing(peers, false);
}

void ChordNode::keepPeersFile() {
  const auto now = std::chrono::steady_clock::now();
  if (now - peersWrittenAt < kPeersFileEvery) return;
  std::vector<std::string> texts;
  auto add = [&](const NodePtr& n) {
    if (!n || isSelf(n) || n->getId() == getThisNode()->getId() || texts.size() >= kLostPeersKept) return;
    const std::string t = n->toString();
    if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
  };
  // The neighbours first: they are the likeliest to be back.
  add(getSuccessor());
  add(getPredecessor());
  for (const NodePtr& n : getSuccessorList()) add(n);
  for (const NodePtr& n : knownPeers().peers()) add(n);
  // Alone, the file keeps the peers of the ring that was: they are what
  // the node looks for.
  if (texts.empty()) return;
  std::string text;
  for (const std::string& t : texts) text += t + "\n";
  if (text == peersWritten) return;
  peersWrittenAt = now;
  // Written whole under another name, then renamed over the file: a crash
  // leaves the old list or the new one.
  const std::string temporary = peersFile + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    NIMBRET::UTILS::report_once("peers file", "cannot write " + temporary + ": the node will not remember its peers");
    return;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written || rename(temporary.c_str(), peersFile.c_str()) != 0) {
    unlink(temporary.c_str());
    return;
  }
  peersWritten = text;
}

std::string ChordNode::readiness() const {
  if (stopping()) return "leaving the ring";
  if (joinGate.joining()) return "joining the ring";
  if (waitingToJoin()) return "not in a ring yet: still looking for one through its bootstrap and known peers";
  const NodePtr succ = getSuccessor();
  if (succ->getId() == getThisNode()->getId()) return "";  // alone by choice
  const auto heard = successorAnsweredAt();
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
