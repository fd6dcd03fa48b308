// The table of known peers: which peer it names for a key, that nodes of a
// settled ring learn every peer and carry out an operation with at most one
// request to another node, and that a known peer that went away is dropped
// and the lookup takes over.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "nimbret/dht/core/protocols/chord/PeerTable.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "support/fake_network.h"
#include "support/node_process.h"

using namespace nimbret_test;
using NIMBRET::DHT::CORE::NODE::Node;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::Budget;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::ChordNode;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::PeerTable;
using std::chrono::seconds;

namespace {

using MemoryRing = std::vector<std::unique_ptr<MemoryNode>>;

std::shared_ptr<Node> peer(unsigned id, const std::string& address = "10.0.0.1") {
  return std::make_shared<Node>(address, id, 1000 + id);
}

TEST(PeerTable, NamesTheFirstKnownIdentifierAtOrAfterTheKey) {
  PeerTable table;
  EXPECT_EQ(nullptr, table.ownerOf(5));
  for (unsigned id : {300u, 100u, 500u}) table.learn(peer(id));
  const struct {
    unsigned key, owner;
  } cases[] = {{0, 100}, {100, 100}, {101, 300}, {300, 300}, {499, 500}, {500, 500}, {501, 100}, {512, 100}};
  for (const auto& c : cases) EXPECT_EQ(c.owner, table.ownerOf(c.key)->getId()) << c.key;

  // One entry per identifier: the newest address heard wins.
  table.learn(peer(300, "10.0.0.2"));
  EXPECT_EQ(3u, table.size());
  EXPECT_EQ("10.0.0.2", table.ownerOf(200)->getIp());
  // A peer that did not answer is dropped, and while it is suspect a stale
  // list naming it does not bring it back.
  table.forget(300);
  EXPECT_EQ(500u, table.ownerOf(200)->getId());
  table.forget(500, PeerTable::Clock::now() + std::chrono::seconds(60));
  table.learn(peer(500));
  EXPECT_EQ(100u, table.ownerOf(200)->getId());
  table.learn(peer(300));  // forgotten without a time: heard of again at once
  EXPECT_EQ(300u, table.ownerOf(200)->getId());
}

// Whether every node knows every other one and its pointers are right.
bool settled(const MemoryRing& ring) {
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const ChordNode& n = *ring[i]->node;
    if (n.knownPeers().size() != ring.size() - 1) return false;
    if (n.getSuccessor()->getId() != ring[(i + 1) % ring.size()]->id()) return false;
    if (n.getPredecessor()->getId() != ring[(i + ring.size() - 1) % ring.size()]->id()) return false;
  }
  return true;
}

// `count` keys whose identifiers lie in (ring[index - 1], ring[index]].
std::vector<std::string> keys_held_by(const MemoryRing& ring, std::size_t index, std::size_t count) {
  const unsigned self = ring[index]->id(), pred = ring[(index + ring.size() - 1) % ring.size()]->id();
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < count; ++i) {
    const std::string key = "r" + std::to_string(i);
    const unsigned h = getIntSHA1(key);
    if (pred < self ? (h > pred && h <= self) : (h > pred || h <= self)) keys.push_back(key);
  }
  return keys;
}

// Operations per number of requests sent, summed over the ring.
std::vector<uint64_t> hops_of(const MemoryRing& ring) {
  std::vector<uint64_t> sum(NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeCounters::kHopBuckets, 0);
  for (const auto& n : ring) {
    auto h = n->node->nodeCounters().operationHops();
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += h[i];
  }
  return sum;
}

TEST(Routing, ASettledRingKnowsEveryPeerAndNeedsOneRequestAnOperation) {
  auto net = std::make_shared<FakeNetwork>();
  MemoryRing ring = memory_ring(net, 6, 42100);
  ASSERT_TRUE(wait_until([&] { return settled(ring); }, seconds(20)));
  const auto before = hops_of(ring);
  uint64_t elsewhere = 0;  // operations that entered at another node than the key's
  for (std::size_t owner = 0; owner < ring.size(); ++owner) {
    for (const std::string& key : keys_held_by(ring, owner, 2)) {
      for (const auto& entry : ring) {  // through every node
        const std::string value = key + "@" + std::to_string(entry->id());
        ASSERT_TRUE(entry->node->putValue(key, value, Budget::forOperation()).done()) << key;
        EXPECT_EQ(value, ring[(owner + 3) % ring.size()]->node->getValue(key, Budget::forOperation()).value) << key;
        elsewhere += entry == ring[owner] ? 1 : 2;
      }
      const auto held = ring[owner]->keys();
      EXPECT_NE(held.end(), std::find(held.begin(), held.end(), key)) << key << " is no file of the node responsible for it";
    }
  }
  // Each of them sent one request, straight to the node that holds the key
  // (which counts it as its own operation of no request); none took more.
  const auto after = hops_of(ring);
  EXPECT_EQ(elsewhere, after[1] - before[1]);
  for (std::size_t i = 2; i < after.size(); ++i) EXPECT_EQ(before[i], after[i]) << "operations of " << i << " requests";
}

TEST(Routing, AKnownPeerThatLeftIsDroppedAndTheLookupTakesOver) {
  auto net = std::make_shared<FakeNetwork>();
  MemoryRing ring = memory_ring(net, 5, 42200);
  ASSERT_TRUE(wait_until([&] { return settled(ring); }, seconds(20)));
  const std::vector<std::string> keys = keys_held_by(ring, 2, 3);
  for (const std::string& key : keys) ASSERT_TRUE(ring[0]->node->putValue(key, "v" + key, Budget::forOperation()).done());

  // The node leaves (its pairs go to its successor) and is gone; the first
  // node, which is not its neighbour, still has it in its table.
  const unsigned gone = ring[2]->id();
  ring[2]->node->shutdown();
  ring[2].reset();
  const auto known = ring[0]->node->knownPeers().peers();
  ASSERT_TRUE(std::any_of(known.begin(), known.end(), [&](const auto& p) { return p->getId() == gone; }));
  for (const std::string& key : keys) {
    EXPECT_EQ("v" + key, ring[0]->node->getValue(key, Budget::forOperation()).value.value_or("null")) << key;
  }
  for (const auto& p : ring[0]->node->knownPeers().peers()) EXPECT_NE(gone, p->getId());
}

}  // namespace
