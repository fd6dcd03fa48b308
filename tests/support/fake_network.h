// An in-memory network for ChordNodes of one test process: a request goes
// straight to the destination node's serve(), without sockets, so a test
// can make one peer lose requests (silent until the deadline) or answer
// store requests with a refusal, in the spirit of LevelDB's fault-injecting
// Env behind its seam.
#ifndef NIMBRET_TESTS_SUPPORT_FAKE_NETWORK_H
#define NIMBRET_TESTS_SUPPORT_FAKE_NETWORK_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <vector>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "support/process.h"

namespace nimbret_test {

class FakeNetwork : public std::enable_shared_from_this<FakeNetwork> {
 public:
  using ChordNode = NIMBRET::DHT::CORE::PROTOCOLS::CHORD::ChordNode;

  // What a node built with it uses to reach the others.
  ChordNode::TransportFactory transports();

  // Requests to "ADDRESS:PORT" reach `node` (until detached).
  void attach(const std::string& address, ChordNode* node);
  // Waits for requests being delivered to it to end.
  void detach(const std::string& address);
  // Requests to and from the address are lost (the sender waits until its
  // deadline), as with a crashed or cut-off host.
  void silence(const std::string& address, bool silent);
  // What becomes of put, store and copy requests to the address, and of
  // the removals of each.
  enum class StoreFault { kNone, kRefuse, kLose };
  void storeFault(const std::string& address, StoreFault fault);
  // Requests of `code` to the address are lost (the sender waits until its
  // deadline) while `lost` holds.
  void loseRequests(const std::string& address, int code, bool lost);
  // The next `count` requests of `code` to the address are carried out but
  // their replies are lost: the sender waits until its deadline.
  void loseReplies(const std::string& address, int code, int count);
  // Requests delivered to the address so far, of `code` (-1: of any code).
  int delivered(const std::string& address, int code = -1) const;

  // How the transport of a node sees the network. Public for the transport.
  PostResult deliver(const NIMBRET::DHT::UTILS::REQUEST::Request& request, const std::string& from,
                     const std::string& address,
                     std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;  // guards every member
  std::map<std::string, ChordNode*> nodes_;
  std::set<std::string> silent_;
  std::map<std::string, StoreFault> storeFaults_;
  std::set<std::pair<std::string, int>> lostRequests_;     // by address and code
  std::map<std::pair<std::string, int>, int> lostReplies_;  // still to lose, by address and code
  std::map<std::pair<std::string, int>, int> counts_;
  std::map<std::string, int> inFlight_;  // deliveries running, by address
  std::condition_variable deliveryEnded_;
};

// "127.0.0.1:PORT", the address of a node on the in-memory network.
std::string memory_address(int port);

// One node on an in-memory network, in a directory of its own; detached
// from the network before it is destroyed.
struct MemoryNode {
  MemoryNode(const std::shared_ptr<FakeNetwork>& net, int port, bool willJoin,
             NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeOptions options = {});
  ~MemoryNode();
  MemoryNode(const MemoryNode&) = delete;
  MemoryNode& operator=(const MemoryNode&) = delete;
  // Names of the files in its data directory, or of its copies.
  std::vector<std::string> keys() const;
  std::vector<std::string> copies() const;
  unsigned id() const { return node->getThisNode()->getId(); }

  std::shared_ptr<FakeNetwork> network;
  std::string address;
  TempDir dir;
  std::unique_ptr<FakeNetwork::ChordNode> node;
};

// A ring of `count` in-memory nodes with distinct identifiers (ports from
// `base` on), in the order of their identifiers, every one but the first
// joined through the first; `options[i]`, where given, builds the i-th.
std::vector<std::unique_ptr<MemoryNode>> memory_ring(
    const std::shared_ptr<FakeNetwork>& net, std::size_t count, int base = 42000,
    const std::vector<NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeOptions>& options = {});

}  // namespace nimbret_test

#endif  // NIMBRET_TESTS_SUPPORT_FAKE_NETWORK_H
