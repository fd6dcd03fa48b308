/*
 * Routes requests between ChordNodes of one process through a shared FakeNetwork, with no sockets.
 * Each node's FakeTransport hands its request to FakeNetwork::deliver, which looks up the attached
 * node by its "IP:PORT" key and calls its serve() directly, or applies the fault a test set for
 * that address instead. One mutex guards the registry, the fault tables and the counters, and it
 * is released while a node serves. MemoryNode attaches its node on construction and detaches it
 * before destruction, and memory_ring builds a joined ring of such nodes in identifier order.
 */
#include "support/fake_network.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "support/node_process.h"

namespace nimbret_test {

using NIMBRET::DHT::CORE::NODE::Node;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::Budget;
using NIMBRET::DHT::UTILS::REQUEST::Request;
namespace CHORD = NIMBRET::DHT::CORE::PROTOCOLS::CHORD;
using NIMBRET::DHT::Status;

namespace {

// A node's transport onto the in-memory network; it knows its own address so deliver can also drop
// requests that come from a silenced node.
class FakeTransport : public NIMBRET::DHT::CORE::TRANSPORT::ITransport {
 public:
  FakeTransport(std::shared_ptr<FakeNetwork> network, std::string self)
      : network_(std::move(network)), self_(std::move(self)) {}

  std::optional<std::string> sendRequest(const Request& request, const Node& destination) override {
    // A plain request gets a fixed two-second deadline; any status that is not ok, a timeout
    // included, becomes an empty optional.
    PostResult r = exchange(request, destination, std::chrono::steady_clock::now() + std::chrono::seconds(2), -1);
    if (!r.status.ok()) return std::nullopt;
    return r.reply;
  }
  // The trailing int is ignored; the destination is reduced to the "IP:PORT" key under which
  // attach registered it.
  PostResult exchange(const Request& request, const Node& destination, std::chrono::steady_clock::time_point deadline,
                      int) override {
    return network_->deliver(request, self_, destination.getIp() + ":" + std::to_string(destination.getPort()),
                             deadline);
  }
  // No tracker exists on this network, so the reply is always empty.
  std::string connectToTracker(const std::string&, int, const Node*) override { return {}; }

 private:
  std::shared_ptr<FakeNetwork> network_;
  std::string self_;  // the address of the node it belongs to
};

}  // namespace

FakeNetwork::ChordNode::TransportFactory FakeNetwork::transports() {
  // Needs the FakeNetwork to be owned by a shared_ptr already; each transport built keeps that
  // pointer, so the network outlives every node's transport.
  std::shared_ptr<FakeNetwork> self = shared_from_this();
  // The factory's string argument is ignored; the transport's own address comes from the port
  // alone, matching the key MemoryNode attaches under.
  return [self](int port, const std::string&) { return std::make_unique<FakeTransport>(self, memory_address(port)); };
}

void FakeNetwork::attach(const std::string& address, ChordNode* node) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Attaching again under the same address replaces the earlier node.
  nodes_[address] = node;
}

void FakeNetwork::detach(const std::string& address) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Erasing first makes every new delivery to the address return kUnreachable, so only deliveries
  // already past the lookup remain, and the wait ends once they finish; after this returns the
  // node may be destroyed.
  nodes_.erase(address);
  deliveryEnded_.wait(lock, [&] { return inFlight_[address] == 0; });
}

void FakeNetwork::silence(const std::string& address, bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (silent) silent_.insert(address);
  else silent_.erase(address);
}

void FakeNetwork::loseRequests(const std::string& address, int code, bool lost) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lost) lostRequests_.insert({address, code});
  else lostRequests_.erase({address, code});
}

void FakeNetwork::storeFault(const std::string& address, StoreFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting StoreFault::kNone turns the fault off again.
  storeFaults_[address] = fault;
}

void FakeNetwork::loseReplies(const std::string& address, int code, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count replaces any left over from before; a count of 0 stops losing replies.
  lostReplies_[{address, code}] = count;
}

int FakeNetwork::delivered(const std::string& address, int code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  // Counts are kept per address and code, so a total over all codes sums the address's entries;
  // requests to an unattached address are never counted.
  for (const auto& [key, count] : counts_) {
    if (key.first == address && (code < 0 || key.second == code)) n += count;
  }
  return n;
}

PostResult FakeNetwork::deliver(const Request& request, const std::string& from, const std::string& address,
                                std::chrono::steady_clock::time_point deadline) {
  const int code = request.getCode();
  // The codes that write or remove data, on the node itself or as copies; only these are subject
  // to storeFault.
  const bool store = code == CHORD::PUT || code == CHORD::STORE || code == CHORD::REPLICA || code == CHORD::REMOVEKEY ||
                     code == CHORD::ERASE || code == CHORD::UNREPLICA;
  ChordNode* node = nullptr;
  bool silent = false;
  StoreFault fault = StoreFault::kNone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(address);
    // Not attached, or detached: unreachable at once, with no waiting and no count.
    if (it == nodes_.end()) return {Status::kUnreachable, {}};
    node = it->second;
    // A request is lost when either end is silenced or when its address and code were marked by
    // loseRequests.
    silent = silent_.count(address) != 0 || silent_.count(from) != 0 || lostRequests_.count({address, code}) != 0;
    if (store && storeFaults_.count(address) != 0) fault = storeFaults_[address];
    // Counted even when it will be lost, so delivered tells how many requests reached the address,
    // not how many were served.
    ++counts_[{address, code}];
    ++inFlight_[address];  // detach waits for it: the node outlives this call
  }
  PostResult result{Status::kOk, {}};
  // A lost request costs the sender its whole deadline, as with a host that never answers.
  if (silent || fault == StoreFault::kLose) {
    std::this_thread::sleep_until(deadline);
    result.status = Status::kTimedOut;
  } else if (fault == StoreFault::kRefuse) {
    // The refusal text depends on the code: a PUT gets an "error:" text, every other store code a
    // reply starting with "!".
    result.reply = code == CHORD::PUT ? "error: the disk is full" : "!the disk is full";
  } else {
    const Budget budget = Budget::fromPeer(request.findArg("ttl"), request.findArg("budget_ms"));
    // The mutex is not held here, so other deliveries, to this node or any other, run meanwhile;
    // an empty optional from serve becomes an empty reply.
    result.reply = node->serve(request, budget).value_or("");
  }
  bool loseReply = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto lost = lostReplies_.find({address, code});
    // Checked only after serving: the node has carried the request out and only its reply is
    // dropped. Each loss uses up one of the count.
    if (lost != lostReplies_.end() && lost->second > 0) {
      --lost->second;
      loseReply = true;
    }
  }
  if (loseReply) {
    std::this_thread::sleep_until(deadline);
    result = {Status::kTimedOut, {}};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The last running delivery to an address wakes detach, which waits for this count to reach 0.
  if (--inFlight_[address] == 0) deliveryEnded_.notify_all();
  return result;
}

std::string memory_address(int port) { return "127.0.0.1:" + std::to_string(port); }

MemoryNode::MemoryNode(const std::shared_ptr<FakeNetwork>& net, int port, bool willJoin,
                       NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeOptions options)
    : network(net), address(memory_address(port)) {
  // The willJoin argument overrides whatever the passed options held.
  options.willJoin = willJoin;
  // dir is declared before node in MemoryNode, so its path exists by the time the node is built.
  node = std::make_unique<FakeNetwork::ChordNode>("127.0.0.1", port, "ring", dir.path(), options, net->transports());
  net->attach(address, node.get());
}

MemoryNode::~MemoryNode() {
  // Detached before the node is destroyed, so no delivery that is still running can reach a
  // destroyed node.
  network->detach(address);
  node.reset();
}

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing directory leaves ec set and the list empty instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted so tests can compare the lists directly.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> MemoryNode::keys() const { return names_in(dir.path() + "/data"); }

std::vector<std::string> MemoryNode::copies() const { return names_in(dir.path() + "/replicas"); }

std::vector<std::unique_ptr<MemoryNode>> memory_ring(
    const std::shared_ptr<FakeNetwork>& net, std::size_t count, int base,
    const std::vector<NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeOptions>& options) {
  std::vector<int> ports;
  std::vector<unsigned> ids;
  // A port whose identifier an earlier port already took is skipped, so the ring gets count
  // distinct identifiers.
  for (int port = base; ports.size() < count; ++port) {
    if (std::find(ids.begin(), ids.end(), node_id(port)) != ids.end()) continue;
    ids.push_back(node_id(port));
    ports.push_back(port);
  }
  // Sorted by identifier, so ring[i] is the i-th node around the ring and options[i] applies to
  // it.
  std::sort(ports.begin(), ports.end(), [](int a, int b) { return node_id(a) < node_id(b); });
  std::vector<std::unique_ptr<MemoryNode>> ring;
  for (int port : ports) {
    const std::size_t at = ring.size();
    // Only the first node is built not to join; nodes past the end of options get default options.
    ring.push_back(std::make_unique<MemoryNode>(net, port, !ring.empty(), at < options.size() ? options[at] : NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeOptions{}));
    if (ring.size() > 1) {
      // Each later node joins through the first, using the first node's node text.
      ring.back()->node->join(NIMBRET::DHT::CORE::NODE::Node(ring.front()->node->getThisNode()->toString()));
    }
  }
  return ring;
}

}  // namespace nimbret_test
