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

// What became of a put or a remove. `status` is ok (done); kPartial (done,
// but fewer nodes than `replicas` hold it: `held` of them, the responsible
// node's own included; the message says why a copy is missing, and the
// comparison of copies makes it again, see CopyComparison); kUnknown (not
// done as far as this node knows, but sent on to a peer that did not
// answer: it may have been carried out there); or why it was not done.
struct StoreOutcome {
  Status status;
  int held = 0;
  bool reported = false;  // the problem was printed already
  StoreOutcome() = default;
  StoreOutcome(Status s) : status(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  bool done() const { return status.done(); }
  // Not known to be done: sent to a peer that did not answer, for `why`.
  static StoreOutcome maybe(const std::string& why);
};

// Marks of the framed replies added with versions: a put or remove carried
// out on the responsible node whose copies are not all in place ("*N of M:
// PROBLEM"), and a copy refused because the node holds a newer version of
// the key (">VERSION").
constexpr char kFramedPartial = '*';
// Why a write that arrived after its sender gave up on it was not carried
// out: it could undo a newer write acknowledged meanwhile.
constexpr char kExpiredProblem[] = "the request came after its sender gave up on it (its time limit passed)";
constexpr char kFramedNewer = '>';

// What became of a get: the value (absent when stored nowhere), or, when the
// ring could not be asked, a status saying why.
struct GetOutcome {
  std::optional<std::string> value;
  Status status;
  GetOutcome() = default;
  GetOutcome(std::optional<std::string> v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  GetOutcome(Status failed) : status(std::move(failed)) {}           // NOLINT(google-explicit-constructor)
};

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
  bool stopping() const { return stopSignal.raised(); }
  int stopFd() const { return stopSignal.fd(); }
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
  friend class CopyComparison;
  friend class HeldPairs;
  friend class KeyHandOver;
  friend class Maintenance;
  friend class NodeReport;
  friend class PeerService;
  friend class Replicator;
  friend class OperationRunner;



  UTILS::THREAD::StopSignal stopSignal;  // raised when the node leaves or is destroyed
  UTILS::THREAD::Wakeup wakeup;
  std::unique_ptr<UTILS::THREAD::Stabilization> stableThread;
  std::string overlayIdentifier;
  dataMap table;  // unused; pairs live in files
  std::unique_ptr<OperationRunner> runner;  // carries out put, get and remove
  std::unique_ptr<PeerService> service;  // answers the peers; made before the transport that calls it
  std::unique_ptr<TRANSPORT::ITransport> transport;
  std::shared_ptr<TRANSPORT::RingSecret> ringSecret;  // set at construction

  std::atomic<int> serverForwards{0};  // server threads waiting on a peer
  const std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();

  JoinGate joinGate;  // shut while a join runs

  std::unique_ptr<STORE::FileStore> store;  // the pairs this node holds
  std::unique_ptr<STORE::FileStore> replicaStore;  // copies kept for the nodes before it
  int replicaCount = 3;
  // The comparison of this node's pairs with its holders' copies.
  std::unique_ptr<CopyComparison> comparison;
  std::unique_ptr<HeldPairs> held;  // the pairs this node holds, as its operations see them
  std::unique_ptr<Replicator> replicator;  // copies this node's pairs to its holders
  std::unique_ptr<KeyHandOver> handOver;  // hands pairs of another range to their node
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
