// The successor list over an in-memory network: each node learns its next
// successors from its successor, and a node whose successors stop
// answering moves to the next live one of its list, never to itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "support/fake_network.h"
#include "support/node_process.h"

using namespace nimbret_test;
using NIMBRET::DHT::CORE::NODE::Node;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Whether node i's list holds the next `size` nodes of the ring in order.
bool list_right(const std::vector<std::unique_ptr<MemoryNode>>& ring, std::size_t i, std::size_t size) {
  auto list = ring[i]->node->ringState().successorList();
  if (list.size() != std::min(size, ring.size() - 1)) return false;
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (list[k]->getId() != ring[(i + 1 + k) % ring.size()]->id()) return false;
  }
  return true;
}

TEST(SuccessorList, HoldsTheNextNodesOfTheRing) {
  auto net = std::make_shared<FakeNetwork>();
  auto ring = memory_ring(net, 5);
  EXPECT_TRUE(wait_until(
      [&] {
        for (std::size_t i = 0; i < ring.size(); ++i) {
          if (!list_right(ring, i, 3)) return false;
        }
        return true;
      },
      seconds(20)));
  // What a peer gets when it asks for the list.
  NIMBRET::DHT::UTILS::REQUEST::Request query("ring", NIMBRET::DHT::CORE::PROTOCOLS::CHORD::GETSUCCLIST);
  const std::string reply =
      ring[0]->node->serve(query, NIMBRET::DHT::CORE::PROTOCOLS::CHORD::Budget::forOperation()).value_or("");
  EXPECT_EQ(ring[1]->node->getThisNode()->toString() + "\n" + ring[2]->node->getThisNode()->toString() + "\n" +
                ring[3]->node->getThisNode()->toString() + "\n",
            reply);
}

TEST(SuccessorList, TwoSilentSuccessorsAreReplacedByTheNextOneNeverBySelf) {
  auto net = std::make_shared<FakeNetwork>();
  auto ring = memory_ring(net, 5);
  ASSERT_TRUE(wait_until([&] { return list_right(ring, 0, 3) && list_right(ring, 1, 3); }, seconds(20)));

  std::atomic<bool> watching{true};
  std::atomic<bool> sawSelf{false};
  std::thread watcher([&] {
    while (watching) {
      if (ring[0]->node->getSuccessor()->getId() == ring[0]->id()) sawSelf = true;
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  // Two neighbours crash at once.
  net->silence(ring[1]->address, true);
  net->silence(ring[2]->address, true);
  const bool moved = wait_until([&] { return ring[0]->node->getSuccessor()->getId() == ring[3]->id(); }, seconds(15));
  watching = false;
  watcher.join();
  EXPECT_TRUE(moved) << "successor of the first node: " << ring[0]->node->getSuccessor()->getId();
  EXPECT_FALSE(sawSelf) << "the node pointed at itself while its list had live successors";
  EXPECT_TRUE(wait_until([&] { return ring[3]->node->getPredecessor()->getId() == ring[0]->id(); }, seconds(15)));
}

}  // namespace
