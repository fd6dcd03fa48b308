// The node of this process: ring state plus its identity, save directory,
// HTTP transport, maintenance thread, the sending of requests with repair of
// pointers to silent peers, the key/value store and leaving the ring.
//
// Every operation runs within a Budget (see Budget.h): a request to a peer
// waits at most one attempt's time, an operation tries a bounded number of
// times, and at most kMaxServerForwards server threads wait on peers at
// once, so requests that this node answers by itself (a predecessor query
// above all) always find a free thread.
//
// Threads: the console, the maintenance thread and the HTTP workers call in
// at the same time. Ring pointers are guarded by the lock of RingState,
// the joining state by its gate, the data files by the store's own lock;
// none is held across a request to a peer.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDNODE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDNODE_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "nimbret/dht/core/protocols/chord/AbstractChord.h"
#include "nimbret/dht/core/protocols/chord/CopyComparison.h"
#include "nimbret/dht/core/protocols/chord/JoinGate.h"
#include "nimbret/dht/core/protocols/chord/NodeOptions.h"
#include "nimbret/dht/core/protocols/chord/NodeParts.h"
#include "nimbret/dht/core/protocols/chord/Outcomes.h"
#include "nimbret/dht/core/protocols/chord/PeerEndpoints.h"
#include "nimbret/dht/core/protocols/chord/PeerService.h"
#include "nimbret/dht/core/store/FileStore.h"
#include "nimbret/dht/core/transport/ITransport.h"
#include "nimbret/dht/core/transport/RingSecret.h"
#include "nimbret/dht/utils/thread/Stabilization.h"
#include "nimbret/dht/utils/Status.h"
#include "nimbret/dht/utils/thread/StopSignal.h"
#include "nimbret/dht/utils/thread/Wakeup.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

// The data directory and the data-file path template ("%s" is the key).
// Set once by the node's constructor, before any other thread runs.
extern std::string PERSISTENCE_DIR;
extern std::string PERSISTENCE_DIR_STRING;

typedef std::map<std::string, std::string> dataMap;

// A put or remove that was not carried out is answered with this prefix and
// the problem. Peers that ignore put and remove replies are not affected; an
// empty reply still means done.
constexpr char kErrorReplyPrefix[] = "error: ";

// A setsucc with this argument asks a node of this implementation to take
// the successor only when it is nearer than the one it has; nodes of the
// original protocol ignore it and take it.
constexpr char kCloserArg[] = "closer";

// A setsucc or setpred with this argument comes from a node that is
// leaving: the node it names takes its place, and the one leaving is not
// taken back from the table of known peers while it says goodbye. Nodes of
// the original protocol ignore it.
constexpr char kLeavingArg[] = "leaving";

// Marks of the framed replies between nodes of this implementation
// (/getlocal, /fetch, /store, /erase; see ChordTransportCode.h).
constexpr char kFramedValue = '=';
constexpr char kFramedAbsent = '-';
constexpr char kFramedDone = '+';
constexpr char kFramedFailure = '!';
// A put or remove sent on whose peer did not answer, so it may or may not
// have been carried out ("?PROBLEM"). Nodes that do not know the mark read
// it as a failure.
constexpr char kFramedUnknown = '?';
std::string framedFailure(const std::string& problem);

// Marks of the framed replies added with versions: a put or remove carried
// out on the responsible node whose copies are not all in place ("*N of M:
// PROBLEM"), and a copy refused because the node holds a newer version of
// the key (">VERSION").
constexpr char kFramedPartial = '*';
// Why a write that arrived after its sender gave up on it was not carried
// out: it could undo a newer write acknowledged meanwhile.
constexpr char kExpiredProblem[] = "the request came after its sender gave up on it (its time limit passed)";
constexpr char kFramedNewer = '>';

class HeldPairs;
class KeyHandOver;
class Maintenance;
class OperationRunner;
class Replicator;

class ChordNode : public AbstractChord {
 public:
  // At most this many server threads wait on peers at the same time; a
  // forwarded request beyond them fails at once.
  static constexpr int kMaxServerForwards = 64;

  // Answers a peer's request as the endpoint of its code does (see
  // PeerService): the reply text, or nothing when no reply is written.
  PeerAnswer serve(const UTILS::REQUEST::Request& request, const Budget& budget);

  // Makes the transport that carries the node's requests to its peers (and
  // serves theirs), given the port and the root directory. The node makes it
  // once its data directory exists and owns it; tests give one that never
  // touches the network.
  using TransportFactory = std::function<std::unique_ptr<TRANSPORT::ITransport>(int, const std::string&)>;
  // Without a factory the node serves over HTTP on its port, at
  // options.listenAddress (by default its own address).
  ChordNode(const std::string& ip, int port, const std::string& overlayIdentifier,
            const std::string& rootDirectory, const NodeOptions& options = {},
            const TransportFactory& makeTransport = TransportFactory());
  ~ChordNode() override;

  std::string getIdentifier() const override { return overlayIdentifier; }
  TRANSPORT::ITransport* getTransport() override { return transport.get(); }
  // Stores the pair on the responsible node; a failure is reported on stderr.
  void put(std::string key, std::string value) override;
  // The value, or "null" when it is stored nowhere or cannot be had.
  std::string get(std::string key) override;
  void checkStable() override;
  // The reply text; when the peer stays silent and the repair leaves this
  // node alone, this node's own text form.
  std::string sendRequest(const UTILS::REQUEST::Request& request, NodePtr destination) override;
  Exchange ask(const UTILS::REQUEST::Request& request, const NodePtr& destination,
               const Budget& budget) override;
  virtual void fixBrokenPointers(NodePtr node);
  virtual bool isAlone();
  // Leaves the ring in order: stops maintenance, links the neighbours, hands
  // every pair to the successor. Runs once; later calls return at once.
  virtual void shutdown();

  // Joins through `chord` (AbstractChord::join), learns a predecessor and
  // tells the successor at once, and ends the joining state.
  bool join(const NODE::Node& chord) override;

  // Maintenance step with the key hand-over to a new predecessor; true as
  // AbstractChord::stabilize.
  bool stabilize() override;
  // The tasks of a maintenance round, the node's readiness and the peers it
  // remembers across restarts (see Maintenance).
  Maintenance& maintenance() { return *maintainer; }
  // Rung when something outside the rounds changed the ring state: the
  // maintenance thread watches it and runs its next round at once.
  UTILS::THREAD::Wakeup& wakeSignal() { return wakeup; }
  // Whether the maintenance thread should stop.
  bool stopping() const { return parts.stopSignal.raised(); }
  int stopFd() const { return parts.stopSignal.fd(); }
  // The ring secret, or null when requests carry no proof.
  TRANSPORT::RingSecret* secret() const { return ringSecret.get(); }

  // The store operations with an explicit budget, as the endpoints and the
  // console use them. `backStep`: asked by the successor, which found the
  // key before its own predecessor (us); such a request is answered here
  // and never forwarded again.
  // `version`: the pair is a copy another node handed on, with the version
  // it had there (see FileStore); a newer copy already held is kept.
  StoreOutcome putValue(const std::string& key, const std::string& value, const Budget& budget,
                        bool backStep = false, std::optional<STORE::Version> version = std::nullopt);
  StoreOutcome removeValue(const std::string& key, const Budget& budget, bool backStep = false,
                           std::optional<STORE::Version> version = std::nullopt);
  GetOutcome getValue(const std::string& key, const Budget& budget, bool backStep = false);

  void removekey(std::string key);
  // Stores the value exactly as given (a failure is reported on stderr).
  void saveData(std::string filename, std::string value);
  // The file's content, or "null" when it cannot be opened.
  std::string openData(std::string filename);

  unsigned int getIntSHA1(const std::string& str) const;
  std::string getHexSHA1(const std::string& str) const;



 protected:
  void wakeMaintenance() override { wakeup.ring(); }
  // Starts the hand-over to the new predecessor and tells the one it
  // replaced its new successor.
  void tookPredecessor(const NodePtr& taken, const NodePtr& replaced) override;

 private:
  // The report reads the figures of every part.
  friend class NodeReport;

  NodeParts parts;  // first: every member after it may use it
  UTILS::THREAD::Wakeup wakeup;
  std::unique_ptr<UTILS::THREAD::Stabilization> stableThread;
  std::string overlayIdentifier;
  dataMap table;  // unused; pairs live in files
  std::unique_ptr<PeerService> service;  // answers the peers; made before the transport that calls it
  std::unique_ptr<TRANSPORT::ITransport> transport;
  std::shared_ptr<TRANSPORT::RingSecret> ringSecret;  // set at construction
  std::atomic<int> serverForwards{0};  // server threads waiting on a peer
  std::once_flag leaveOnce;
  std::unique_ptr<Maintenance> maintainer;  // the tasks of a round
  std::atomic<bool> threadStopped{false};
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDNODE_H
