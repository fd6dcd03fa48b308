// One maintenance round of a node, as a list of named tasks in the order
// they run, each with when it does its work (the part that does it keeps
// the time). The maintenance thread (Stabilization) runs a round, then
// pauses as RoundSchedule says: 250 ms while the ring changes, up to
// 600 ms while it stays as it is, cut short when something happens.
//
//   stabilize         every round: one request to the successor
//   check pointers    every round, a request only when the table of known
//                     peers and the pointers disagree
//   walk the ring     when RoundSchedule says (4 to 64 rounds apart)
//   copies            every round while copies are wanted, a slice of at
//                     most 200 ms (Replicator)
//   compare copies    one holder every CopyChecks::kPeriod / holders, at
//                     once after the range changed (CopyComparison)
//   hand over         when the predecessor changed or a stray pair was
//                     stored, again 2 s after a walk that kept some
//                     (KeyHandOver)
//   fingers           every round, read off the table of known peers
//   check predecessor when it has not notified this node for 1.7 s, or
//                     a notification from another node cast doubt on it
//   peers file        rewritten at most every 5 s, only when changed
//   service manager   READY=1 once ready, STATUS= when the neighbours change
//
// Also the node's readiness as its service manager and operator see it,
// and the peers it remembers across restarts.
//
// Thread safety: round() on the maintenance thread only; stalled() and
// readiness() from any thread; loadPeers() once, at construction.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_MAINTENANCE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_MAINTENANCE_H

#include <chrono>
#include <string>

#include "nimbret/dht/core/protocols/chord/PeersFile.h"
#include "nimbret/dht/core/protocols/chord/NodeParts.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class ChordNode;

class Maintenance {
 public:
  // `peersPath`: where the peers of an earlier run are kept.
  Maintenance(ChordNode& node, NodeParts& parts, const std::string& peersPath);

  // Runs the tasks of one round. `explore`: also walk the ring, and say in
  // `*walkDone` whether that walk came round. True when a pointer, the
  // successor list or a finger changed.
  bool round(bool explore, bool* walkDone = nullptr);
  // The copies, their comparison and the hand-over, as a round runs them.
  void tendPairs();
  // The node did not run for `how` long (stopped, or the machine
  // suspended): others took its range and its writes meanwhile, so its
  // pairs are not the last word until they have been compared with the
  // holders' copies again.
  void stalled(std::chrono::milliseconds how);
  // Empty when the node is ready to serve as a member of its ring: it has
  // joined one (or runs alone by choice), its successor answers and it is
  // not leaving. Otherwise the reason, in one line.
  std::string readiness() const;
  // Reads the peers of an earlier run and looks for the ring through them
  // while the node is alone, so a ring whose boards all restarted comes
  // back whatever their order.
  void loadPeers();

 private:
  // What the tasks of one round share.
  struct Round {
    bool explore = false;   // the ring is walked this round
    bool walkDone = false;  // that walk came round
  };
  struct Task {
    const char* name;
    void (Maintenance::*run)(Round& round);
  };
  static const Task kTasks[];

  void stabilize(Round& round);
  void checkPointers(Round& round);
  void walkRing(Round& round);
  void copies(Round& round);
  void fingers(Round& round);
  void checkPredecessor(Round& round);
  void keepPeers(Round& round);
  void tellServiceManager(Round& round);

  ChordNode& node_;
  NodeParts& parts_;
  PeersFile peersFile_;  // maintenance thread only after construction
  // Maintenance thread only: whether READY=1 was sent and the last STATUS= sent.
  bool toldReady_ = false;
  std::string toldStatus_;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_MAINTENANCE_H
