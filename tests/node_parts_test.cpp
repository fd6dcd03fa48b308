// The node's small parts on their own: the join gate and the record of
// copies a holder lacks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nimbret/dht/core/protocols/chord/CopyGaps.h"
#include "nimbret/dht/core/protocols/chord/JoinGate.h"

using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::CopyGaps;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::JoinGate;
using std::chrono::milliseconds;

namespace {

TEST(JoinGate, OperationsWaitForAJoinWithinTheirDeadline) {
  JoinGate open;
  EXPECT_TRUE(open.wait(JoinGate::Clock::now()));
  EXPECT_FALSE(open.inGrace());

  JoinGate gate(true);
  EXPECT_TRUE(gate.joining());
  EXPECT_FALSE(gate.wait(JoinGate::Clock::now() + milliseconds(20)));
  std::thread joiner([&] {
    std::this_thread::sleep_for(milliseconds(50));
    gate.finish(true);
  });
  EXPECT_TRUE(gate.wait(JoinGate::Clock::now() + std::chrono::seconds(30)));
  joiner.join();
  EXPECT_FALSE(gate.joining());
  EXPECT_TRUE(gate.inGrace()) << "keys may still be on their way from the successor";

  JoinGate alone(true);
  alone.finish(false);  // the join found no ring: nothing is on its way
  EXPECT_FALSE(alone.inGrace());
}

TEST(CopyGaps, APairCountsOnceUntilAComparisonFindsItThere) {
  CopyGaps gaps;
  gaps.missed(1, "a");
  gaps.missed(2, "a");  // lacking on two holders is still one pair
  gaps.missed(2, "b");
  EXPECT_EQ(2u, gaps.pairs());

  // A comparison with holder 2 finds "b" still missing; a put made while it
  // ran ("c") may not have been listed and stays.
  const uint64_t began = gaps.begin();
  gaps.missed(2, "c");
  gaps.compared(2, began, {"b"});
  EXPECT_EQ(3u, gaps.pairs());  // a (holder 1), b, c

  gaps.compared(2, gaps.begin(), {});
  EXPECT_EQ(1u, gaps.pairs());
  gaps.keepOnly({2});  // holder 1 is no longer a holder
  EXPECT_EQ(0u, gaps.pairs());
}

TEST(CopyGaps, TheRecordPerHolderIsBounded) {
  CopyGaps gaps;
  for (std::size_t i = 0; i < CopyGaps::kMaxPerHolder + 10; ++i) gaps.missed(7, "k" + std::to_string(i));
  EXPECT_EQ(CopyGaps::kMaxPerHolder, gaps.pairs());
}

}  // namespace
