// Rings of real node processes that are dense and large: neighbouring
// identifiers, pointers broken on purpose, and 64 nodes at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <set>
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

// 64 nodes started one after the other, every one joined through the
// first, among them pairs of neighbouring identifiers: every pointer is
// right soon after the last one answers, and 500 pairs put through random
// nodes read back through eight random nodes.
TEST(Scale, SixtyFourNodesWithNeighbouringIdentifiers) {
  std::vector<int> ports;
  std::set<unsigned> ids;
  // Eight pairs of neighbours, spread round the ring.
  for (unsigned first = 20; ports.size() < 16; first += 64) {
    for (unsigned id : {first, first + 1}) {
      ports.push_back(port_with_id(id, 20000));
      ids.insert(id);
    }
  }
  for (int port = 22000; ports.size() < 64; ++port) {
    const unsigned id = node_id(port);
    if (ids.count(id) || !claim_port(port)) continue;
    ids.insert(id);
    ports.push_back(port);
  }
  Ring ring = start_ring(ports);
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(std::chrono::milliseconds(10000))))
      << status_of(ring);

  std::mt19937 random(64);
  auto any = [&] { return ring[random() % ring.size()].get(); };
  const int kKeys = 500;
  for (int i = 0; i < kKeys; ++i) {
    auto reply = any()->request("/store?key=" + key_name(i) + "&value=v" + std::to_string(i));
    ASSERT_EQ("+", reply.value_or("(none)")) << key_name(i);
  }
  for (int reader = 0; reader < 8; ++reader) {
    const NodeProcess* node = any();
    int wrong = 0;
    for (int i = 0; i < kKeys; ++i) {
      if (node->request("/get?key=" + key_name(i)).value_or("(none)") != "v" + std::to_string(i)) ++wrong;
    }
    EXPECT_EQ(0, wrong) << "through " << node->id();
  }
  EXPECT_TRUE(ring_is_correct(ring)) << status_of(ring);
}

}  // namespace
