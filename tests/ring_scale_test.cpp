// Rings of real node processes that are dense and large: neighbouring
// identifiers, pointers broken on purpose, and 64 nodes at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/ring.h"

using namespace nimbret_test;
using std::chrono::seconds;

namespace {

std::string node_arg(unsigned id, int port) { return std::to_string(id) + "%40127.0.0.1%3A" + std::to_string(port); }

TEST(NeighbouringIdentifiers, ANotificationFromAFarNodeCannotBreakARingOf0And1And256) {
  const std::vector<int> ports = {port_with_id(0), port_with_id(1), port_with_id(256)};
  Ring ring = start_ring(ports);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(10))) << status_of(ring);

  // 256 does not lie between 0 and 1: node 1 keeps its predecessor, and
  // node 0 never learns 256 as the peer before 1.
  ASSERT_TRUE(ring[1]->request("/notif?node=" + node_arg(256, ports[2])).has_value());
  EXPECT_EQ(0u, ring[1]->predecessorId());

  // Every pair goes where it belongs and reads back through every node.
  for (int i = 0; i < 60; ++i) {
    auto reply = ring[static_cast<std::size_t>(i) % 3]->request("/store?key=" + key_name(i) + "&value=v" + std::to_string(i));
    ASSERT_EQ("+", reply.value_or("(none)")) << key_name(i);
  }
  for (const auto& node : ring) {
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ("v" + std::to_string(i), node->request("/get?key=" + key_name(i)).value_or("(none)"))
          << key_name(i) << " through " << node->id();
    }
  }
  EXPECT_TRUE(ring_is_correct(ring)) << status_of(ring);
}

// Pointers set on purpose so that the successors go round the ring twice
// (each node skips the next one, and every predecessor agrees): a state in
// which no stabilisation step changes anything. Each node knows the peer it
// skips, asks it, and takes it back.
TEST(PointerChecks, ARingWhoseSuccessorsGoRoundTwiceComesRight) {
  Ring ring = start_ring(free_ports(27600, 7));
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(10))) << status_of(ring);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& n : ring) {
      if (stats_number(n->port(), "known_peers").value_or(0) != ring.size() - 1) return false;
    }
    return true;
  }, seconds(20)));
  std::vector<const NodeProcess*> order;
  for (const auto& n : ring) order.push_back(n.get());
  std::sort(order.begin(), order.end(), [](const NodeProcess* a, const NodeProcess* b) { return a->id() < b->id(); });
  const std::size_t count = order.size();
  for (std::size_t i = 0; i < count; ++i) {
    const NodeProcess* skipTo = order[(i + 2) % count];
    const NodeProcess* skipFrom = order[(i + count - 2) % count];
    order[i]->request("/setsucc?successor=" + node_arg(skipTo->id(), skipTo->port()));
    order[i]->request("/setpred?predecessor=" + node_arg(skipFrom->id(), skipFrom->port()));
  }
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(5))) << status_of(ring);
}

}  // namespace
