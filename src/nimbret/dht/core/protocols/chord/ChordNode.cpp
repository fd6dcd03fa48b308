#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/transport/http/TransportHttp.h"

#include <cassert>
#include <cstring>
#include <iostream>
#include <thread>

#include "nimbret/dht/core/protocols/ProtocolSingleton.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/HeldPairs.h"
#include "nimbret/dht/core/protocols/chord/KeyHandOver.h"
#include "nimbret/dht/core/protocols/chord/Maintenance.h"
#include "nimbret/dht/core/protocols/chord/OperationRunner.h"
#include "nimbret/dht/core/protocols/chord/Replicator.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/ServiceNotifier.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using NODE::Node;
using UTILS::REQUEST::Request;
using Clock = std::chrono::steady_clock;

std::string PERSISTENCE_DIR = ".kelv/data";
std::string PERSISTENCE_DIR_STRING = ".kelv/data/%s";

namespace {

// How long a node that adopted a new predecessor spends telling the old
// one about it (see notify).
constexpr std::chrono::milliseconds kHintLimit{200};

// A timeout shorter than this says nothing about the peer (our own budget
// ran out), so the peer is not taken for gone.
constexpr std::chrono::milliseconds kMinJudgedWait{1000};
// A peer's server takes a request head of at most 8192 bytes and silently
// drops a longer one; the POST client's fixed head lines take 94 of them,
// leaving this much for the request target and the Host text together.
constexpr std::size_t kMaxTargetAndHost = 8098;

// Requests whose receiver may forward them, and so carry the budget left.
// Requests whose receiver may forward them, or that write (a write that
// comes after its sender gave up is not carried out), and so carry the
// budget left.
bool forwardable(int code) {
  return code == FINDSUCC || code == PUT || code == GET || code == REMOVEKEY || code == FETCH || code == STORE ||
         code == ERASE || code == REPLICA || code == UNREPLICA;
}

// Holds one of the node's slots for server threads waiting on a peer.
class ForwardSlot {
 public:
  ForwardSlot(std::atomic<int>& inUse, bool needed) : inUse_(needed ? &inUse : nullptr) {
    if (inUse_ != nullptr && inUse_->fetch_add(1) >= ChordNode::kMaxServerForwards) {
      inUse_->fetch_sub(1);
      inUse_ = nullptr;
      refused_ = true;
    }
  }
  ~ForwardSlot() {
    if (inUse_ != nullptr) inUse_->fetch_sub(1);
  }
  ForwardSlot(const ForwardSlot&) = delete;
  ForwardSlot& operator=(const ForwardSlot&) = delete;
  bool refused() const { return refused_; }

 private:
  std::atomic<int>* inUse_;
  bool refused_ = false;
};

std::string address_of(const NodePtr& n) { return n->getIp() + ":" + std::to_string(n->getPort()); }

}  // namespace

NodeParts::NodeParts(bool willJoin) : joinGate(willJoin) {}
NodeParts::~NodeParts() = default;

ChordNode::ChordNode(const std::string& ip, int port, const std::string& inOverlayIdentifier,
                     const std::string& rootDirectory, const NodeOptions& options,
                     const TransportFactory& makeTransport)
    : parts(options.willJoin) {
  maintenanceStopFd = parts.stopSignal.fd();
  spacesize = 9;
  const unsigned int id = getIntSHA1(ip + std::to_string(port));
  assert(!(id > (1u << spacesize)) && "!(id > pow(2, spacesize)) && !(id < 0)");

  stableThread = std::make_unique<UTILS::THREAD::Stabilization>(this);

  PERSISTENCE_DIR = rootDirectory + "/data";
  PERSISTENCE_DIR_STRING = rootDirectory + "/data/%s";
  // Only the last level of each path is made, privately; failures are
  // left to the writes to report.
  STORE::FileStore::Options storeOptions;
  storeOptions.groupRead = options.groupRead;
  storeOptions.relaxed = options.relaxedWrites;
  storeOptions.maxSkewNs = static_cast<int64_t>(options.maxClockSkewSeconds) * 1000000000;
  storeOptions.logFlush = options.logFlush;
  parts.store = std::make_unique<STORE::FileStore>(rootDirectory, storeOptions);
  parts.store->prepare();
  parts.replicaStore = std::make_unique<STORE::FileStore>(rootDirectory, storeOptions, "replicas");
  parts.replicaStore->prepare();
  parts.runner = std::make_unique<OperationRunner>(*this, parts);
  parts.held = std::make_unique<HeldPairs>(*this, parts);
  parts.replicator = std::make_unique<Replicator>(*this, parts);
  parts.handOver = std::make_unique<KeyHandOver>(*this, parts);
  service = std::make_unique<PeerService>(*this, parts);
  parts.comparison = std::make_unique<CopyComparison>(*this, parts, *parts.store, rootDirectory + "/.nimbret-removed");
  parts.replicaCount = options.replicas;
  std::cout << PERSISTENCE_DIR << std::endl;

  ringSecret = options.secret;
  if (makeTransport) {
    transport = makeTransport(port, rootDirectory);
  } else {
    transport = std::make_unique<TRANSPORT::HTTP::TransportHttp>(
        port, rootDirectory, options.listenAddress.empty() ? ip : options.listenAddress, options.secret,
        options.closedViews, options.viewsPerSecond);
  }

  overlayIdentifier = inOverlayIdentifier;

  initialize(ip, static_cast<int>(id), port);
  pointers.setSuccessorListSize(static_cast<std::size_t>(options.successorListSize));
  maintainer = std::make_unique<Maintenance>(*this, parts, rootDirectory + "/.nimbret-peers");
  maintainer->loadPeers();
  // Published before maintenance starts, so the node's first requests to
  // itself reach a node that is ready.
  ProtocolSingleton::getInstance()->publish(this);
  checkStable();
}

ChordNode::~ChordNode() {
  ProtocolSingleton::getInstance()->unpublish(this);
  parts.stopSignal.raise();
  parts.joinGate.finish(false);
  if (!threadStopped.exchange(true)) stableThread->join();
  stableThread.reset();
  transport.reset();  // stops the server; handlers may still use this node until then
}

void ChordNode::checkStable() { stableThread->start(); }

PeerAnswer ChordNode::serve(const Request& request, const Budget& budget) { return service->serve(request, budget); }

unsigned int ChordNode::getIntSHA1(const std::string& str) const {
  return ::getIntSHA1(str, static_cast<unsigned int>(spacesize));
}

std::string ChordNode::getHexSHA1(const std::string& str) const { return ::getHexSHA1(str); }

Exchange ChordNode::ask(const Request& request, const NodePtr& destination, const Budget& budget) {
  if (isSelf(destination)) return service->answerSelf(request, budget);
  if (budget.spent()) return Exchange::notSent("the time or hop limit of the operation was reached");
  const auto attemptEnd = budget.attemptDeadline();
  Request wire = request;
  if (forwardable(request.getCode())) budget.passOn(wire, attemptEnd);
  const std::size_t size = wire.serialize().size() + destination->getIp().size();
  if (size > kMaxTargetAndHost) {
    // The peer would drop it unanswered, which looks like a dead peer.
    return Exchange::notSent("the request (" + std::to_string(size) +
                                 " bytes with the address) exceeds a peer's 8192-byte request limit",
                             Status::kTooLarge);
  }
  ForwardSlot slot(serverForwards, budget.onServerThread());
  if (slot.refused()) return Exchange::notSent("too many forwarded requests are waiting on peers");

  const auto start = Clock::now();
  counters.countPeerRequest();
  PostResult r = transport->exchange(wire, *destination, attemptEnd, budget.stopFd());
  switch (r.status.code()) {
    case Status::kOk:
      // Callers see the reply as a C text: up to its first NUL byte.
      r.reply.resize(std::strlen(r.reply.c_str()));
      return Exchange::answered(std::move(r.reply));
    case Status::kUnreachable:
      return Exchange::silent("no answer from " + address_of(destination));
    case Status::kTimedOut:
      if (attemptEnd - start >= kMinJudgedWait) return Exchange::silent(address_of(destination) + " did not answer in time");
      return Exchange::notSent("the time limit of the operation was reached");
    case Status::kStopped:
      return Exchange::notSent("this node is stopping");
    default:
      break;
  }
  return Exchange::notSent("the exchange with " + address_of(destination) + " failed on this node");
}

std::string ChordNode::sendRequest(const Request& request, NodePtr destination) {
  const Budget budget = Budget::forOperation();
  for (int attempt = 0; attempt < kMaxAttempts && destination; ++attempt) {
    Exchange x = ask(request, destination, budget);
    if (x.ok()) return x.reply;
    if (x.notSent()) break;
    fixBrokenPointers(destination);
    parts.runner->pauseBeforeRetry(budget);
    if (isAlone()) break;
    destination = findSuccessor(static_cast<int>(destination->getId()), budget);
  }
  return getThisNode()->toString();
}

void ChordNode::fixBrokenPointers(NodePtr node) { replacePointersTo(node->getId()); }

bool ChordNode::isAlone() { return pointers.alone(); }

void ChordNode::tookPredecessor(const NodePtr& n, const NodePtr& replaced) {
  parts.handOver->predecessorChanged();
  // The predecessor we had comes before the new one: tell it its successor
  // now, rather than letting it find out over its next rounds. A brief
  // message, since the new predecessor waits for our answer; "closer" asks
  // a node of ours to take it only when it is nearer than the successor it
  // has (a join beside it may have told it better meanwhile), and a node
  // of the original protocol just takes it.
  if (!replaced || isSelf(replaced) || replaced->getId() == n->getId()) return;
  Request hint(getIdentifier(), SETSUCC);
  hint.addArg("successor", n->toString());
  hint.addArg(kCloserArg, "1");
  ask(hint, replaced, Budget::brief(kHintLimit));
}

bool ChordNode::join(const Node& chord) {
  bool joined = AbstractChord::join(chord);
  if (joined && !isSelf(getSuccessor())) {
    // Learn the predecessor and tell the successor now rather than at the
    // next round, so the new node knows its keys before it serves requests,
    // and fill every finger: a node whose fingers all name its successor
    // knows nobody past it when the successor fails.
    if (AbstractChord::stabilize()) parts.handOver->predecessorChanged();
    // What the bootstrap node knows of the ring, so operations go straight
    // to the node that holds a key from the start.
    search.learnPeersOf(std::make_shared<Node>(chord), maintenanceBudget());
    // The fingers by lookups this once (each peer found joins the table of
    // known peers); later rounds read them off that table.
    for (int i = 0; i < spacesize; ++i) findSuccessor(static_cast<int>(pointers.fingerTarget(i)), maintenanceBudget());
    refreshFingersFromTable();
  }
  parts.joinGate.finish(joined && !isSelf(getSuccessor()));
  return joined;
}

void ChordNode::shutdown() {
  std::call_once(leaveOnce, [this] {
    const auto began = std::chrono::steady_clock::now();
    NIMBRET::UTILS::notify_service("STOPPING=1");
    NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kInfo, "leaving the ring: successor " +
                                                                   getSuccessor()->toString() + ", predecessor " +
                                                                   getPredecessor()->toString());
    parts.stopSignal.raise();
    if (!threadStopped.exchange(true)) {
      // The round in progress ends at once: its waits watch the stop signal.
      stableThread->join();
    }
    const Budget budget = Budget::forOperation();

    NodePtr pred = getPredecessor();
    NodePtr succ = getSuccessor();
    Request setSucc(getIdentifier(), SETSUCC);
    setSucc.addArg("successor", succ->toString());
    setSucc.addArg(kLeavingArg, "1");
    if (ask(setSucc, pred, budget).silent()) fixBrokenPointers(pred);

    Request setPred(getIdentifier(), SETPRED);
    setPred.addArg("predecessor", getPredecessor()->toString());
    setPred.addArg(kLeavingArg, "1");
    NodePtr target = getSuccessor();
    if (ask(setPred, target, Budget::forOperation()).silent()) fixBrokenPointers(target);

    if (getSuccessor()->getId() != getThisNode()->getId() && NIMBRET::UTILS::dir_exists(PERSISTENCE_DIR)) {
      parts.handOver->leave();
    }

    NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kInfo,
                             "left the ring in " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - began)
                                                    .count()) +
                                 " ms");
    // Left: a peer that still asks this node must find it gone rather than
    // take it back as a member in its last second.
    if (transport) transport->refuseNew();
    std::cout << "Leaving network..." << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::cout << "Goodbye!" << std::endl;
  });
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
