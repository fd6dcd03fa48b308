// Carries out a node's put, get and remove: here, when the node holds the
// key, or on the peer the ring names, in the one retry loop (run) that all
// three share, within the operation's budget. A peer is asked in the framed
// forms of this implementation or, once it answered them with a status
// line, in the original ones.
//
// Thread safety: called from the console and every server thread at once;
// it keeps no state of its own between operations.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_OPERATIONRUNNER_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_OPERATIONRUNNER_H

#include <optional>
#include <string>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/NodeParts.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class OperationRunner {
 public:
  OperationRunner(ChordNode& node, NodeParts& parts);

  // `backStep`: asked by the successor, which found the key before its own
  // predecessor (this node); answered here and never forwarded again.
  // `version`: the pair is a copy another node handed on (see FileStore).
  GetOutcome get(const std::string& key, const Budget& budget, bool backStep);
  StoreOutcome put(const std::string& key, const std::string& value, const Budget& budget, bool backStep,
                   std::optional<STORE::Version> version);
  StoreOutcome remove(const std::string& key, const Budget& budget, bool backStep,
                      std::optional<STORE::Version> version);

  // A peer's answer to a forwarded store operation, whichever form it
  // speaks: ok (done, or found with the value in `value`), kNotFound (stored
  // nowhere), kPartial ("N of M: PROBLEM"), kRefused, kUnknown (the peer sent
  // it on and got no answer), kSilent (no answer; the pointers were
  // repaired), kNotSent or kTooLarge (not asked, for a reason of ours).
  struct PeerReply {
    Status status;
    std::string value;
  };
  // The one-second pause before a retry, within the budget; ends at once
  // when the node stops.
  void pauseBeforeRetry(const Budget& budget) const;

  // Asks `peer` to carry out GET, PUT (with `value`) or REMOVEKEY for `key`.
  PeerReply forward(int code, const std::string& key, const std::string* value, const NodePtr& peer,
                    bool backStep, const Budget& budget, std::optional<STORE::Version> version = std::nullopt);

 private:
  using Ownership = RingState::Ownership;
  // Where an operation on a key goes next.
  struct Route {
    enum Kind { kHere, kPeer, kFailed } kind;
    NodePtr peer;
    bool backStep = false;
    bool known = false;  // taken from the table of known peers, without a lookup
  };
  // The known peer that should hold `id` (see PeerTable), or null when this
  // node itself is the closest known one or that peer did not answer lately.
  NodePtr knownOwner(uint32_t id) const;
  // `useKnown`: a known peer that should hold the key is taken without a
  // lookup. Adds the peers asked to `*hops`.
  Route route(unsigned h, Ownership own, const Budget& budget, bool useKnown, int* hops);
  // One operation as the retry loop sees it: what is done here, and how a
  // peer's reply and the end are read.
  template <typename Outcome>
  struct Operation;
  template <typename Outcome>
  Outcome run(const Operation<Outcome>& op, const Budget& budget, bool backStep);
  struct HopCount;
  static StoreOutcome outcome_of(const PeerReply& r);
  // What a leaving node does with a put, get or remove: asks its successor,
  // which takes its range, to carry it out.
  PeerReply passOnWhileLeaving(int code, const std::string& key, const std::string* value, bool backStep,
                               const Budget& budget, std::optional<STORE::Version> version);
  // After a reply from a peer taken from the table of known peers: the table
  // is not used again by this operation, and a silent peer (it left or
  // crashed, and is forgotten now) is passed over for a lookup at once,
  // without the retry pause; true then.
  bool retryAtOnce(const Route& to, const PeerReply& reply, bool& useKnown, int& attempt);

  ChordNode& node_;
  NodeParts& parts_;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_OPERATIONRUNNER_H
