// The node's small parts on their own: the join gate, the record of copies
// a holder lacks, the copy work of the rounds, when keys of another range
// are walked, and what the node remembers across restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nimbret/dht/core/protocols/chord/CopyChecks.h"
#include "nimbret/dht/core/protocols/chord/CopyGaps.h"
#include "nimbret/dht/core/protocols/chord/CopyWork.h"
#include "nimbret/dht/core/protocols/chord/HandOverSchedule.h"
#include "nimbret/dht/core/protocols/chord/JoinGate.h"
#include "nimbret/dht/core/protocols/chord/PeersFile.h"
#include "nimbret/dht/core/protocols/chord/RemovedHorizon.h"
#include "support/process.h"

using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::CopyChecks;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::CopyGaps;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::CopyWork;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::HandOverSchedule;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::JoinGate;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::PeersFile;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::RemovedHorizon;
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

TEST(HandOverSchedule, WalksWhenThePredecessorChangesAndRetriesWhatWasKept) {
  HandOverSchedule s;
  const auto t0 = HandOverSchedule::Clock::now();
  EXPECT_TRUE(s.due(100, t0)) << "a first predecessor";
  s.walked(false, t0);
  EXPECT_FALSE(s.due(100, t0));
  EXPECT_TRUE(s.due(120, t0)) << "another predecessor";
  s.walked(false, t0);
  s.predecessorChanged();  // the same node notified again, or a repair
  EXPECT_TRUE(s.due(120, t0));
  s.walked(false, t0);
  s.strayStored();
  EXPECT_TRUE(s.due(120, t0));
  // A walk that kept some is tried again after the pause, and again while
  // it keeps some.
  s.walked(true, t0);
  EXPECT_FALSE(s.due(120, t0 + HandOverSchedule::kRetry / 2));
  EXPECT_TRUE(s.due(120, t0 + HandOverSchedule::kRetry));
  s.walked(false, t0 + HandOverSchedule::kRetry);
  EXPECT_FALSE(s.due(120, t0 + 10 * HandOverSchedule::kRetry));
}

std::vector<std::string> ids_of(const std::vector<CopyWork::NodePtr>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n->getIdString());
  return ids;
}

TEST(CopyWork, CopiesToNewHoldersAndDropsFromFormerOnesOneQueueAtATime) {
  auto node = [](int id) { return std::make_shared<NIMBRET::DHT::CORE::NODE::Node>(std::to_string(id) + "@127.0.0.1:1"); };
  CopyWork work;
  EXPECT_FALSE(work.holdersChanged({}));
  const std::vector<CopyWork::NodePtr> first = {node(10), node(20)};
  ASSERT_TRUE(work.holdersChanged(first));
  work.startCopying(first, {"a", "b"});
  EXPECT_EQ((std::vector<std::string>{"10", "20"}), ids_of(work.copyTo()));
  EXPECT_TRUE(work.dropFrom().empty());
  // Holders that change while keys are still queued wait for the queue.
  const std::vector<CopyWork::NodePtr> second = {node(10), node(30)};
  EXPECT_FALSE(work.holdersChanged(second));
  EXPECT_EQ("a", *work.nextToCopy());
  EXPECT_EQ("b", *work.nextToCopy());
  EXPECT_EQ(nullptr, work.nextToCopy());
  ASSERT_TRUE(work.holdersChanged(second));
  work.startCopying(second, {"a"});
  EXPECT_EQ((std::vector<std::string>{"30"}), ids_of(work.copyTo()));
  EXPECT_EQ((std::vector<std::string>{"20"}), ids_of(work.dropFrom()));
  EXPECT_EQ("a", *work.nextToCopy());
  EXPECT_FALSE(work.holdersChanged({node(10), node(30)}));
}

TEST(CopyWork, LooksAtTheCopiesWhenThePredecessorChangesAndEverySweep) {
  CopyWork work;
  const auto t0 = CopyWork::Clock::now();
  ASSERT_TRUE(work.promotionDue(5, t0));
  work.startPromotion(5, t0, {"x"});
  EXPECT_FALSE(work.promotionDue(9, t0)) << "the last look is not done";
  EXPECT_EQ("x", *work.nextToPromote());
  EXPECT_EQ(nullptr, work.nextToPromote());
  EXPECT_FALSE(work.promotionDue(5, t0));
  EXPECT_TRUE(work.promotionDue(9, t0));
  EXPECT_TRUE(work.promotionDue(5, t0 + CopyWork::kSweep));
}

TEST(PeersFile, IsRewrittenOnlyWhenItsListChangedAndAtMostEveryFewSeconds) {
  nimbret_test::TempDir dir;
  const std::string path = dir.path() + "/.nimbret-peers";
  PeersFile file(path);
  EXPECT_TRUE(file.load(64).empty()) << "no file yet";
  const auto t0 = PeersFile::Clock::now();
  ASSERT_TRUE(file.keep({"1@127.0.0.1:1", "2@127.0.0.1:2"}, t0));
  EXPECT_EQ("1@127.0.0.1:1\n2@127.0.0.1:2\n", nimbret_test::read_file(path));
  ASSERT_TRUE(file.keep({"3@127.0.0.1:3"}, t0 + std::chrono::seconds(1)));
  EXPECT_EQ("1@127.0.0.1:1\n2@127.0.0.1:2\n", nimbret_test::read_file(path)) << "written again too soon";
  ASSERT_TRUE(file.keep({}, t0 + PeersFile::kEvery));
  EXPECT_EQ("1@127.0.0.1:1\n2@127.0.0.1:2\n", nimbret_test::read_file(path)) << "a node alone keeps the ring that was";
  ASSERT_TRUE(file.keep({"3@127.0.0.1:3"}, t0 + PeersFile::kEvery));
  EXPECT_EQ("3@127.0.0.1:3\n", nimbret_test::read_file(path));

  // Read back bounded: at most `most` lines, none longer than kMaxLine.
  dir.write(".nimbret-peers", std::string(PeersFile::kMaxLine + 1, 'x') + "\na\nb\nc\n");
  PeersFile again(path);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), again.load(2));
}

TEST(RemovedHorizon, OnlyRisesAndSurvivesARestart) {
  nimbret_test::TempDir dir;
  const std::string path = dir.path() + "/.nimbret-removed";
  RemovedHorizon horizon;
  horizon.load(path);
  EXPECT_EQ(0, horizon.value());
  horizon.raise(500);
  horizon.raise(300);  // never lowered
  EXPECT_EQ(500, horizon.value());
  RemovedHorizon restarted;
  restarted.load(path);
  EXPECT_EQ(500, restarted.value());
  dir.write(".nimbret-removed", "-7\n");  // not a version: none
  RemovedHorizon damaged;
  damaged.load(path);
  EXPECT_EQ(0, damaged.value());
}

TEST(CopyChecks, ComparesAtOnceAfterAChangeThenOneHolderAPeriodInTurn) {
  auto node = [](int id) { return std::make_shared<NIMBRET::DHT::CORE::NODE::Node>(std::to_string(id) + "@127.0.0.1:1"); };
  const std::vector<std::shared_ptr<NIMBRET::DHT::CORE::NODE::Node>> holders = {node(10), node(20)};
  CopyChecks checks;
  const auto t0 = CopyChecks::Clock::now();
  EXPECT_EQ(nullptr, checks.due({}, 5, t0));
  // Never compared: one after the other, without waiting.
  auto first = checks.due(holders, 5, t0);
  ASSERT_NE(nullptr, first);
  checks.checked(first->getId(), 5);
  auto second = checks.due(holders, 5, t0);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first->getId(), second->getId());
  checks.checked(second->getId(), 5);
  // Both compared: the next one after kPeriod / 2, the other one in turn.
  EXPECT_EQ(nullptr, checks.due(holders, 5, t0 + CopyChecks::kPeriod / 4));
  auto third = checks.due(holders, 5, t0 + CopyChecks::kPeriod / 2);
  ASSERT_NE(nullptr, third);
  EXPECT_EQ(first->getId(), third->getId());
  // The range changed (another predecessor): at once again.
  EXPECT_NE(nullptr, checks.due(holders, 7, t0 + CopyChecks::kPeriod / 2));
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
