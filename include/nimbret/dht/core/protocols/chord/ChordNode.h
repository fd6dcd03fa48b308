// The node of this process: ring state plus its identity, save directory,
// HTTP transport, maintenance thread, the sending of requests with repair of
// pointers to silent peers, the key/value store and leaving the ring.
//
// Threads: the console, the maintenance thread and the HTTP workers call in
// at the same time. Ring pointers are guarded by AbstractChord::ringMutex,
// data files by storeMutex; neither is held across a request to a peer.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDNODE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDNODE_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "nimbret/dht/core/protocols/chord/AbstractChord.h"
#include "nimbret/dht/core/transport/http/TransportHttp.h"
#include "nimbret/dht/utils/thread/Stabilization.h"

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

class ChordNode : public AbstractChord {
 public:
  ChordNode(const std::string& ip, int port, const std::string& overlayIdentifier,
            const std::string& rootDirectory);
  ~ChordNode() override;

  std::string getIdentifier() const override { return overlayIdentifier; }
  TRANSPORT::ITransport* getTransport() override { return transport.get(); }
  NodePtr getThisNode() const override { return AbstractChord::getThisNode(); }
  void put(std::string key, std::string value) override;
  std::string get(std::string key) override;
  void checkStable() override;
  std::string sendRequest(const UTILS::REQUEST::Request& request, NodePtr destination) override;
  virtual void fixBrokenPointers(NodePtr node);
  virtual bool isAlone();
  // Leaves the ring in order: stops maintenance, links the neighbours, hands
  // every pair to the successor. Runs once; later calls return at once.
  virtual void shutdown();

  // Maintenance steps with the key hand-over to a new predecessor.
  void notify(NodePtr n);
  void stabilize();

  void removekey(std::string key);
  void saveData(std::string filename, std::string value);
  // The file's content, or "null" when it cannot be opened.
  std::string openData(std::string filename);

  unsigned int getIntSHA1(const std::string& str) const;
  std::string getHexSHA1(const std::string& str) const;

  // Whether `key` may name a data file: not empty, not "." or "..", no "/"
  // or NUL byte, and a path of at most 255 bytes.
  static bool keyHasFile(const std::string& key);

 private:
  // The outcome of a request after repairs: the reply and the peer that
  // gave it, or no reply when the repair left this node alone.
  struct Exchange {
    std::optional<std::string> reply;
    NodePtr answeredBy;
  };
  Exchange exchange(const UTILS::REQUEST::Request& request, NodePtr destination);

  bool holds(unsigned int h) const;
  std::optional<std::string> readData(const std::string& filename);
  // Sends one pair to `destination` and removes the file only when the pair
  // surely reached another peer's store.
  void handOver(const std::string& name, NodePtr destination);
  void removeFile(const std::string& filename);
  // Names of the data directory's entries that are not directories;
  // empty when it cannot be listed.
  std::vector<std::string> listDataFiles() const;

  std::unique_ptr<UTILS::THREAD::Stabilization> stableThread;
  std::string overlayIdentifier;
  std::atomic<bool> notified{false};
  dataMap table;  // unused; pairs live in files
  std::unique_ptr<TRANSPORT::HTTP::TransportHttp> transport;

  std::mutex storeMutex;  // guards the data files and handingOver
  // Keys being handed over; true once this node stored the key meanwhile
  // (the pair came back, or a new value arrived): the file then stays.
  std::map<std::string, bool> handingOver;
  std::once_flag leaveOnce;
  std::atomic<bool> threadStopped{false};
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDNODE_H
