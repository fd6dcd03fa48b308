// Copies on the next nodes, with real node processes: a ring of six keeps
// every pair readable through every survivor after one node and then its
// neighbour are killed, and a node that comes back with its old disk does
// not bring back values older than the puts made while it was away.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "nimbret/dht/utils/crypto/sha1.h"
#include "support/ring.h"

using namespace nimbret_test;
using std::chrono::seconds;

namespace {

// Every survivor answers `expected` for every key within `limit`.
::testing::AssertionResult all_readable(const Ring& ring, const std::vector<std::string>& keys,
                                        const std::function<std::string(int)>& expected, seconds limit) {
  for (const auto& n : ring) {
    if (!n->running()) continue;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::string got;
      const bool ok = wait_until(
          [&] {
            got = n->request("/get?key=" + keys[i]).value_or("(no answer)");
            return got == expected(static_cast<int>(i));
          },
          limit);
      if (!ok) {
        return ::testing::AssertionFailure() << keys[i] << " via " << n->id() << ": " << got << ", wanted "
                                             << expected(static_cast<int>(i));
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Index in `ring` of the node that follows node `i` on the ring.
std::size_t next_of(const Ring& ring, std::size_t i) {
  auto ids = ids_of(ring);
  std::sort(ids.begin(), ids.end());
  auto at = std::find(ids.begin(), ids.end(), ring[i]->id());
  const unsigned next = ++at == ids.end() ? ids.front() : *at;
  for (std::size_t k = 0; k < ring.size(); ++k) {
    if (ring[k]->id() == next) return k;
  }
  return i;
}

// The nodes of `ring` that still run, moved out of it.
Ring survivors(Ring& ring) {
  Ring alive;
  for (auto& n : ring) {
    if (n->running()) alive.push_back(std::move(n));
  }
  return alive;
}

std::vector<std::string> put_all(const Ring& ring, int count, const std::string& prefix) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    keys.push_back(key_name(i));
    const auto reply = ring[static_cast<std::size_t>(i) % ring.size()]->request("/put?key=" + key_name(i) + "&value=" +
                                                                                 prefix + std::to_string(i));
    EXPECT_EQ("", reply.value_or("?")) << key_name(i);
  }
  return keys;
}

TEST(Replicas, TwoNeighboursKilledOneAfterTheOtherLoseNoPair) {
  Ring ring = start_ring(free_ports(30100, 6));
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  const auto keys = put_all(ring, 200, "v");
  auto value = [](int i) { return "v" + std::to_string(i); };

  const std::size_t first = 2;
  const int secondPort = ring[next_of(ring, first)]->port();
  ring[first]->stop(SIGKILL);
  EXPECT_TRUE(all_readable(ring, keys, value, seconds(10)));
  Ring alive = survivors(ring);
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(alive); }, seconds(15))) << status_of(alive);

  // Its neighbour had the copies and holds the range now; it dies too.
  std::size_t victim = alive.size();
  for (std::size_t k = 0; k < alive.size(); ++k) {
    if (alive[k]->port() == secondPort) victim = k;
  }
  ASSERT_LT(victim, alive.size());
  alive[victim]->stop(SIGKILL);
  EXPECT_TRUE(all_readable(alive, keys, value, seconds(15)));
  Ring rest = survivors(alive);
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(rest); }, seconds(15))) << status_of(rest);
}

TEST(Replicas, ANodeBackWithItsOldDiskBringsNoStaleValue) {
  Ring ring = start_ring(free_ports(30200, 4));
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  const auto keys = put_all(ring, 60, "old");
  ring[1]->stop(SIGKILL);
  // Overwrites while it is away, through nodes that live.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto& entry = i % 2 == 0 ? ring[0] : ring[2];
    EXPECT_EQ("", entry->request("/put?key=" + keys[i] + "&value=new" + std::to_string(i)).value_or("?")) << keys[i];
  }
  ring[1]->restart();
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  EXPECT_TRUE(all_readable(ring, keys, [](int i) { return "new" + std::to_string(i); }, seconds(15)));
}

TEST(Replicas, ALeaveAndAJoinInAStreamOfPutsLoseNoAcknowledgedPut) {
  const auto ports = free_ports(30300, 5);
  Ring ring = start_ring({ports[0], ports[1], ports[2], ports[3]});
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  std::vector<std::string> acknowledged;  // written by the stream until it is joined
  std::atomic<std::size_t> acknowledgedCount{0};
  std::atomic<bool> streaming{true};
  std::thread stream([&] {
    // Puts through the framed /store ("+" stored): through the two nodes
    // that stay, one after the other.
    for (int i = 0; streaming; ++i) {
      const std::string key = "s" + std::to_string(i);
      const int port = i % 2 == 0 ? ports[0] : ports[2];
      if (peer_request(port, "/store?key=" + key + "&value=w" + std::to_string(i)).value_or("") == "+") {
        acknowledged.push_back(key);
        ++acknowledgedCount;
      }
    }
  });
  // Counted in acknowledged puts, not in time: some before the leave, some
  // while the ring mends, some once the new node is in it.
  auto acknowledgedPast = [&](std::size_t n) { return wait_until([&] { return acknowledgedCount >= n; }, seconds(30)); };
  EXPECT_TRUE(acknowledgedPast(10));
  EXPECT_EQ(0, ring[1]->stop(SIGTERM));  // leaves and hands its pairs on
  EXPECT_TRUE(acknowledgedPast(acknowledgedCount + 10));
  ring.push_back(std::make_unique<NodeProcess>(ports[4], ports[0]));
  Ring alive = survivors(ring);
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(alive); }, seconds(30))) << status_of(alive);
  EXPECT_TRUE(acknowledgedPast(acknowledgedCount + 10));
  streaming = false;
  stream.join();
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(alive); }, seconds(30))) << status_of(alive);
  EXPECT_TRUE(all_readable(alive, acknowledged, [&](int i) { return "w" + acknowledged[static_cast<std::size_t>(i)].substr(1); },
                           seconds(10)));
}

}  // namespace
