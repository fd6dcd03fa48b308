// How a node is built, beyond its address, port, name and save directory.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODEOPTIONS_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODEOPTIONS_H

#include <functional>
#include <memory>
#include <string>

#include "nimbret/dht/core/transport/RingSecret.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

struct NodeOptions {
  // The node is about to join a ring (the application calls join next), so
  // its store operations wait for the join instead of answering as a lone
  // node.
  bool willJoin = false;
  // The data directory's group may read the pairs (0750 and 0640 instead of
  // 0700 and 0600).
  bool groupRead = false;
  // Writes are atomic but not flushed to the disk before they are answered.
  bool relaxedWrites = false;
  // Successors each node keeps (setting successor_list_size, 1 to 16).
  int successorListSize = 3;
  // Copies of each pair in all (setting replicas, 1 to 16): the responsible
  // node's and one on each of its next replicas - 1 successors.
  int replicas = 3;
  // Where the server listens (setting listen_addr): an address or a host
  // name; empty means the node's own address, so a node known as
  // 127.0.0.1 or localhost cannot be reached from other hosts.
  std::string listenAddress;
  // How far ahead of this node's clock a version may lie (setting
  // max_clock_skew, seconds): a copy beyond it is refused.
  int maxClockSkewSeconds = 60;
  // The ring secret (settings ring_secret_file, ring_secret_previous_file):
  // with one, every request sent and received carries its proof. None:
  // requests carry "checksum=0" and nothing is checked.
  std::shared_ptr<TRANSPORT::RingSecret> secret;
  // With a secret, /stats, /metrics and /ring need its proof too.
  bool closedViews = false;
  // /stats, /metrics and /ring each served at most this many times a
  // second (setting views_per_second; 0: as fast as they come), so a storm
  // of them leaves the ring's own requests their share of the cores.
  int viewsPerSecond = 20;
  // Flushes a store's write log to the disk (0, or -1 with errno, as
  // fdatasync); empty: fdatasync. Tests put a slow or failing disk here.
  std::function<int(int fd)> logFlush;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODEOPTIONS_H
