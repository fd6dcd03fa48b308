// Hand-overs over an in-memory network (tests/support/fake_network.h): a
// node that joins gets the pairs of its range from its successor, and a
// successor that cannot deliver them (the new node refuses or loses its
// store requests) keeps every pair until it can.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "support/fake_network.h"
#include "support/node_process.h"
#include "support/process.h"

using namespace nimbret_test;
using NIMBRET::DHT::CORE::NODE::Node;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::Budget;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::ChordNode;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeOptions;
using std::chrono::seconds;

namespace {

// Two ports whose identifiers differ, the second's above the first's.
std::pair<int, int> two_ports() {
  for (int a = 41000;; ++a) {
    for (int b = a + 1; b < a + 50; ++b) {
      if (node_id(a) + 100 < node_id(b)) return {a, b};
    }
  }
}

// Keys that belong to the node with identifier `second` in a ring of
// `first` and `second`.
std::vector<std::string> keys_of(unsigned first, unsigned second, int count) {
  std::vector<std::string> keys;
  for (int i = 0; static_cast<int>(keys.size()) < count; ++i) {
    const std::string key = "k" + std::to_string(i);
    const unsigned h = getIntSHA1(key);
    if (h > first && h <= second) keys.push_back(key);
  }
  return keys;
}

bool ring_of_two(const MemoryNode& a, const MemoryNode& b) {
  const unsigned ida = a.node->getThisNode()->getId(), idb = b.node->getThisNode()->getId();
  return a.node->getSuccessor()->getId() == idb && a.node->getPredecessor()->getId() == idb &&
         b.node->getSuccessor()->getId() == ida && b.node->getPredecessor()->getId() == ida;
}

using StoreFault = FakeNetwork::StoreFault;

TEST(HandOver, KeepsEveryPairUntilTheNewNodeStoresIt) {
  for (StoreFault fault : {StoreFault::kRefuse, StoreFault::kLose}) {
    SCOPED_TRACE(fault == StoreFault::kRefuse ? "refused" : "lost");
    auto net = std::make_shared<FakeNetwork>();
    auto [pa, pb] = two_ports();
    MemoryNode a(net, pa, false);
    const auto keys = keys_of(node_id(pa), node_id(pb), 6);
    for (const auto& key : keys) ASSERT_TRUE(a.node->putValue(key, "v-" + key, Budget::forOperation()).done());

    net->storeFault(memory_address(pb), fault);
    MemoryNode b(net, pb, true);
    ASSERT_TRUE(b.node->join(Node(a.node->getThisNode()->toString())));
    ASSERT_TRUE(wait_until([&] { return ring_of_two(a, b); }, seconds(10)));
    ASSERT_TRUE(wait_until([&] { return net->delivered(b.address) > 0 && a.node->openData(keys[0]) != "null"; }, seconds(10)));
    // Tried and not delivered: every pair stays where it was.
    ASSERT_TRUE(wait_until([&] { return net->delivered(b.address, NIMBRET::DHT::CORE::PROTOCOLS::CHORD::STORE) >= static_cast<int>(keys.size()); }, seconds(10)));
    EXPECT_EQ(keys.size(), a.keys().size());
    EXPECT_TRUE(b.keys().empty());

    net->storeFault(memory_address(pb), StoreFault::kNone);
    EXPECT_TRUE(wait_until([&] { return b.keys().size() == keys.size() && a.keys().empty(); }, seconds(15)))
        << "a holds " << a.keys().size() << ", b holds " << b.keys().size();
    for (const auto& key : keys) EXPECT_EQ("v-" + key, b.node->openData(key)) << key;
  }
}


// A put decided as this node's while a new predecessor joins: the walk of
// the keys at the join runs before the pair's file is in place (its flush
// is slow), so the pair is handed on once it is written, not left on a
// node that is no longer responsible for it (where a later restore of an
// old backup would lose it).
TEST(HandOver, APairWrittenWhileThePredecessorChangesIsHandedOnOnceWritten) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool closed = false;
    bool holding = false;  // a flush waits at the gate
  };
  auto gate = std::make_shared<Gate>();
  NodeOptions slow;
  slow.replicas = 1;
  // Flushes of the pairs' log wait while the gate is closed.
  slow.logFlush = [gate](int fd) {
    char link[PATH_MAX] = {0};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<std::size_t>(n)).find(".nimbret-log-data") != std::string::npos) {
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->holding = gate->closed;
      gate->opened.wait_for(lock, seconds(30), [&] { return !gate->closed; });
      gate->holding = false;
    }
    return fdatasync(fd);
  };
  NodeOptions quick;
  quick.replicas = 1;
  auto net = std::make_shared<FakeNetwork>();
  auto [pa, pb] = two_ports();
  MemoryNode a(net, pa, false, slow);
  const auto keys = keys_of(node_id(pa), node_id(pb), 2);  // b's once it joins
  ASSERT_TRUE(a.node->putValue(keys[0], "before", Budget::forOperation()).done());

  auto open = [&] {
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      gate->closed = false;
    }
    gate->opened.notify_all();
  };
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->closed = true;
  }
  std::thread put([&] { EXPECT_TRUE(a.node->putValue(keys[1], "during", Budget::forOperation()).done()); });
  // An assertion that ends the test early still opens the gate and ends the put.
  struct Finish {
    std::function<void()> open;
    std::thread& put;
    ~Finish() {
      open();
      if (put.joinable()) put.join();
    }
  } finish{open, put};
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(gate->mutex);
    return gate->holding;
  }, seconds(5)));
  MemoryNode b(net, pb, true, quick);
  ASSERT_TRUE(b.node->join(Node(a.node->getThisNode()->toString())));
  // a's walk at the join has handed the first key on.
  EXPECT_TRUE(wait_until([&] { return b.node->openData(keys[0]) == "before"; }, seconds(10)));
  open();
  put.join();
  EXPECT_TRUE(wait_until([&] { return b.node->openData(keys[1]) == "during" && a.keys().empty(); }, seconds(10)))
      << "a holds " << a.keys().size() << " pairs, b reads " << b.node->openData(keys[1]);
}

}  // namespace
