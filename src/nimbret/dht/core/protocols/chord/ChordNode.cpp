#include "nimbret/dht/core/protocols/chord/ChordNode.h"

#include <sys/stat.h>

#include <cassert>
#include <cstring>
#include <iostream>

#include "nimbret/dht/core/protocols/ProtocolSingleton.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using NODE::Node;
using UTILS::REQUEST::Request;

std::string PERSISTENCE_DIR = ".kelv/data";
std::string PERSISTENCE_DIR_STRING = ".kelv/data/%s";

namespace {

// A silent peer is retried after this pause, with the repaired pointers.
constexpr int kRetryPauseSeconds = 1;

}  // namespace

ChordNode::ChordNode(const std::string& ip, int port, const std::string& inOverlayIdentifier,
                     const std::string& rootDirectory) {
  spacesize = 9;
  const unsigned int id = getIntSHA1(ip + std::to_string(port));
  assert(!(id > (1u << spacesize)) && "!(id > pow(2, spacesize)) && !(id < 0)");

  stableThread = std::make_unique<UTILS::THREAD::Stabilization>(this);

  PERSISTENCE_DIR = rootDirectory + "/data";
  PERSISTENCE_DIR_STRING = rootDirectory + "/data/%s";
  // Only the last level of each path is made; failures are silent.
  mkdir(rootDirectory.c_str(), 0777);
  mkdir(PERSISTENCE_DIR.c_str(), 0777);
  std::cout << PERSISTENCE_DIR << std::endl;

  transport = std::make_unique<TRANSPORT::HTTP::TransportHttp>(port, rootDirectory);

  overlayIdentifier = inOverlayIdentifier;
  notified = false;

  initialize(ip, static_cast<int>(id), port);
  // Published before maintenance starts, so the node's first requests to
  // itself reach a node that is ready.
  ProtocolSingleton::getInstance()->publish(this);
  checkStable();
}

ChordNode::~ChordNode() {
  ProtocolSingleton::getInstance()->unpublish(this);
  if (!threadStopped.exchange(true)) {
    stableThread->kill();
    stableThread->join();
  }
  stableThread.reset();
  transport.reset();  // stops the server; handlers may still use this node until then
}

void ChordNode::checkStable() { stableThread->start(); }

unsigned int ChordNode::getIntSHA1(const std::string& str) const {
  return ::getIntSHA1(str, static_cast<unsigned int>(spacesize));
}

std::string ChordNode::getHexSHA1(const std::string& str) const { return ::getHexSHA1(str); }

ChordNode::Exchange ChordNode::exchange(const Request& request, NodePtr destination) {
  for (;;) {
    std::optional<std::string> reply = transport->sendRequest(request, *destination);
    if (reply) {
      // Callers see the reply as a C text: up to its first NUL byte.
      reply->resize(std::strlen(reply->c_str()));
      return Exchange{std::move(reply), destination};
    }
    fixBrokenPointers(destination);
    UTILS::THREAD::sec_sleep(kRetryPauseSeconds);
    if (isAlone()) return Exchange{std::nullopt, nullptr};
    destination = findSuccessor(static_cast<int>(destination->getId()));
  }
}

std::string ChordNode::sendRequest(const Request& request, NodePtr destination) {
  Exchange result = exchange(request, std::move(destination));
  return result.reply ? *result.reply : getThisNode()->toString();
}

void ChordNode::fixBrokenPointers(NodePtr node) { replacePointersTo(node->getId()); }

bool ChordNode::isAlone() { return pointsOnlyToSelf(); }

void ChordNode::notify(NodePtr n) {
  if (AbstractChord::notify(std::move(n))) notified = true;
}

void ChordNode::shutdown() {
  std::call_once(leaveOnce, [this] {
    if (!threadStopped.exchange(true)) {
      stableThread->kill();
      // Wait for the round to unwind so no maintenance runs while we leave.
      stableThread->join();
    }

    NodePtr pred = getPredecessor();
    NodePtr succ = getSuccessor();
    Request setSucc(getIdentifier(), SETSUCC);
    setSucc.addArg("successor", succ->toString());
    sendRequest(setSucc, pred);

    Request setPred(getIdentifier(), SETPRED);
    setPred.addArg("predecessor", getPredecessor()->toString());
    sendRequest(setPred, getSuccessor());

    if (getSuccessor()->getId() != getThisNode()->getId() && NIMBRET::UTILS::dir_exists(PERSISTENCE_DIR)) {
      for (const std::string& name : listDataFiles()) handOver(name, getSuccessor());
    }

    std::cout << "Leaving network..." << std::endl;
    UTILS::THREAD::sec_sleep(1);
    std::cout << "Goodbye!" << std::endl;
  });
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
