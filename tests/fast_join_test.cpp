// Joins that settle at once: a node that takes a closer predecessor tells
// the one it replaced, and sixteen node processes started back to back
// have every pointer right soon after the last one answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "support/fake_network.h"
#include "support/node_process.h"
#include "support/ring.h"

using namespace nimbret_test;
using NIMBRET::DHT::CORE::NODE::Node;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::Budget;
using NIMBRET::DHT::UTILS::REQUEST::Request;
using std::chrono::seconds;

namespace {

TEST(Joins, TheNodeBeforeANewNodeLearnsItsSuccessorDuringTheJoin) {
  auto net = std::make_shared<FakeNetwork>();
  auto ring = memory_ring(net, 4, 42300);
  ASSERT_TRUE(wait_until([&] { return ring[0]->node->getSuccessor()->getId() == ring[1]->id() &&
                                      ring[1]->node->getPredecessor()->getId() == ring[0]->id(); },
                         seconds(20)));
  // A port whose identifier lies between the first two nodes.
  int port = 42400;
  while (!(node_id(port) > ring[0]->id() && node_id(port) < ring[1]->id())) ++port;
  MemoryNode joiner(net, port, true);
  const int hintsBefore = net->delivered(ring[0]->address, NIMBRET::DHT::CORE::PROTOCOLS::CHORD::SETSUCC);
  ASSERT_TRUE(joiner.node->join(Node(ring[3]->node->getThisNode()->toString())));
  // The second node took it as predecessor and told the first one, not
  // leaving it to the first node's next round. The telling may run on the
  // new node's maintenance thread, whose first round can reach the second
  // node before the join's own step does: it is waited for, not assumed.
  EXPECT_EQ(joiner.id(), ring[1]->node->getPredecessor()->getId());
  EXPECT_TRUE(wait_until([&] { return ring[0]->node->getSuccessor()->getId() == joiner.id(); }, seconds(5)));
  EXPECT_LT(hintsBefore, net->delivered(ring[0]->address, NIMBRET::DHT::CORE::PROTOCOLS::CHORD::SETSUCC));

  // Such a hint is taken only when it is closer than the successor known.
  Request farther("ring", NIMBRET::DHT::CORE::PROTOCOLS::CHORD::SETSUCC);
  farther.addArg("successor", ring[2]->node->getThisNode()->toString());
  farther.addArg("closer", "1");
  ring[0]->node->serve(farther, Budget::forOperation());
  EXPECT_EQ(joiner.id(), ring[0]->node->getSuccessor()->getId());
  ring[1]->node->shutdown();  // leaves before the joiner is destroyed
}

TEST(Joins, SixteenNodesStartedBackToBackSettleSoonAfterTheLast) {
  Ring ring = start_ring(free_ports(31000, 16));
  // Through one bootstrap node, a round at a time, this took about 3.5 s
  // in a release build (1 to 5 s in a sanitizer build); now under 0.1 s.
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(1))) << status_of(ring);
}

}  // namespace
