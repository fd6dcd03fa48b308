// Copies of pairs over an in-memory network (tests/support/fake_network.h):
// a put waits for the copies on the next nodes, fails when a successor that
// answers does not store its copy and passes over one that does not answer
// (maintenance copies it later); when a node stops answering, its successor
// promotes the copies of its pairs and copies them on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/NodeReport.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "support/fake_network.h"
#include "support/node_process.h"

using namespace nimbret_test;
using NIMBRET::DHT::CORE::NODE::Node;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::Budget;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeReport;
using std::chrono::seconds;
using NIMBRET::DHT::Status;
using StoreFault = FakeNetwork::StoreFault;

namespace {

using NIMBRET::DHT::UTILS::REQUEST::Request;

Request fetch_request(const std::string& key) {
  Request r("ring", NIMBRET::DHT::CORE::PROTOCOLS::CHORD::FETCH);
  r.addArg("key", key);
  return r;
}

using MemoryRing = std::vector<std::unique_ptr<MemoryNode>>;

// Three in-memory nodes with distinct identifiers, in identifier order,
// joined and with right successor lists.
MemoryRing ring_of_three(const std::shared_ptr<FakeNetwork>& net, int base,
                         const std::vector<NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeOptions>& options = {}) {
  MemoryRing ring = memory_ring(net, 3, base, options);
  EXPECT_TRUE(wait_until(
      [&] {
        for (std::size_t i = 0; i < ring.size(); ++i) {
          auto list = ring[i]->node->ringState().successorList();
          if (list.size() != 2 || list[0]->getId() != ring[(i + 1) % 3]->id() ||
              list[1]->getId() != ring[(i + 2) % 3]->id()) {
            return false;
          }
        }
        return true;
      },
      seconds(20)));
  return ring;
}

// Keys the node at `index` is responsible for.
std::vector<std::string> keys_of(const MemoryRing& ring, std::size_t index, int count) {
  const unsigned self = ring[index]->id(), pred = ring[(index + 2) % 3]->id();
  std::vector<std::string> keys;
  for (int i = 0; static_cast<int>(keys.size()) < count; ++i) {
    const std::string key = "c" + std::to_string(i);
    const unsigned h = getIntSHA1(key);
    const bool mine = pred < self ? (h > pred && h <= self) : (h > pred || h <= self);
    if (mine) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(Replication, APutWaitsForTheCopiesOnTheNextNodes) {
  auto net = std::make_shared<FakeNetwork>();
  auto ring = ring_of_three(net, 43000);
  const auto keys = keys_of(ring, 0, 3);
  for (const auto& key : keys) ASSERT_TRUE(ring[0]->node->putValue(key, "v", Budget::forOperation()).done()) << key;
  EXPECT_EQ(keys, ring[0]->keys());
  EXPECT_EQ(keys, ring[1]->copies());
  EXPECT_EQ(keys, ring[2]->copies());
  EXPECT_TRUE(ring[1]->keys().empty());

  // A successor that answers and does not keep its copy: the put is done
  // on the responsible node and says that one copy is missing.
  net->storeFault(ring[2]->address, StoreFault::kRefuse);
  auto outcome = ring[0]->node->putValue(keys[0], "w", Budget::forOperation());
  EXPECT_TRUE(outcome.done());
  EXPECT_EQ(Status::kPartial, outcome.status.code());
  EXPECT_EQ(2, outcome.held);
  EXPECT_NE(std::string::npos, outcome.status.message().find("the disk is full")) << outcome.status.message();
  EXPECT_EQ(1u, NodeReport(*ring[0]->node).underReplicated());

  // One that does not answer is passed over; the comparison of copies
  // makes the copy there once it answers again.
  net->storeFault(ring[2]->address, StoreFault::kLose);
  ASSERT_TRUE(ring[0]->node->putValue(keys[1], "y", Budget::forOperation()).done());
  EXPECT_EQ("v", read_file(ring[2]->dir.path() + "/replicas/" + keys[1]));
  EXPECT_EQ(2u, NodeReport(*ring[0]->node).underReplicated());
  net->storeFault(ring[2]->address, StoreFault::kNone);
  EXPECT_TRUE(wait_until([&] { return read_file(ring[2]->dir.path() + "/replicas/" + keys[1]) == "y"; }, seconds(15)));
  EXPECT_TRUE(wait_until([&] { return read_file(ring[2]->dir.path() + "/replicas/" + keys[0]) == "w"; }, seconds(15)));
  EXPECT_TRUE(wait_until([&] { return NodeReport(*ring[0]->node).underReplicated() == 0; }, seconds(15)))
      << NodeReport(*ring[0]->node).underReplicated();
}

// A copy or a removal that did not reach a holder is sent again within a
// few maintenance rounds, not only at the next comparison of copies (which
// here never gets through): a write acknowledged while a holder was silent
// is soon on every holder, so a node restored from an old backup just
// after it finds it there.
TEST(Replication, ACopyThatDidNotArriveIsSentAgainWithoutAComparison) {
  auto net = std::make_shared<FakeNetwork>();
  auto ring = ring_of_three(net, 43400);
  const auto keys = keys_of(ring, 0, 2);
  for (const auto& key : keys) ASSERT_TRUE(ring[0]->node->putValue(key, "v", Budget::forOperation()).done()) << key;
  ASSERT_EQ(keys, ring[2]->copies());
  for (std::size_t i : {1, 2}) net->loseRequests(ring[i]->address, NIMBRET::DHT::CORE::PROTOCOLS::CHORD::DIGEST, true);

  net->storeFault(ring[2]->address, StoreFault::kLose);
  ASSERT_TRUE(ring[0]->node->putValue(keys[0], "w", Budget::forOperation()).done());
  ASSERT_TRUE(ring[0]->node->removeValue(keys[1], Budget::forOperation()).done());
  EXPECT_EQ(keys, ring[2]->copies()) << "the holder took neither while silent";
  net->storeFault(ring[2]->address, StoreFault::kNone);

  EXPECT_TRUE(wait_until([&] { return read_file(ring[2]->dir.path() + "/replicas/" + keys[0]) == "w"; }, seconds(10)))
      << read_file(ring[2]->dir.path() + "/replicas/" + keys[0]);
  EXPECT_TRUE(wait_until([&] { return ring[2]->copies() == std::vector<std::string>{keys[0]}; }, seconds(10)))
      << "the removal reaches the holder too";
  EXPECT_EQ(0, net->delivered(ring[2]->address, NIMBRET::DHT::CORE::PROTOCOLS::CHORD::COPIES))
      << "no comparison of copies took part";
}

// The copies of a put are stored on the next nodes while the responsible
// node still flushes its own write, not after; a write whose flush then
// fails there is withdrawn from them, so that it cannot come back from a
// copy.
TEST(Replication, CopiesAreStoredWhileTheOwnWriteIsFlushed) {
  struct Disk {
    std::mutex mutex;
    std::vector<std::string> copies;  // the files whose presence a flush waits for
    bool fail = false;
    std::optional<bool> copiesDuringFlush;
  };
  auto disk = std::make_shared<Disk>();
  NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeOptions slow;
  slow.logFlush = [disk](int fd) {
    std::vector<std::string> copies;
    bool fail = false;
    {
      std::lock_guard<std::mutex> lock(disk->mutex);
      copies = disk->copies;
      fail = disk->fail;
    }
    if (!copies.empty()) {
      const bool seen = wait_until([&] {
        return std::all_of(copies.begin(), copies.end(), [](const std::string& f) { return std::filesystem::exists(f); });
      }, seconds(3));
      std::lock_guard<std::mutex> lock(disk->mutex);
      disk->copiesDuringFlush = seen;
    }
    if (fail) {
      errno = EIO;
      return -1;
    }
    return fdatasync(fd);
  };
  auto net = std::make_shared<FakeNetwork>();
  auto ring = ring_of_three(net, 43500, {slow});
  const auto keys = keys_of(ring, 0, 2);
  auto watch = [&](const std::string& key, bool fail) {
    std::lock_guard<std::mutex> lock(disk->mutex);
    disk->copies = {ring[1]->dir.path() + "/replicas/" + key, ring[2]->dir.path() + "/replicas/" + key};
    disk->fail = fail;
    disk->copiesDuringFlush.reset();
  };

  watch(keys[0], false);
  ASSERT_TRUE(ring[0]->node->putValue(keys[0], "v", Budget::forOperation()).done());
  {
    std::lock_guard<std::mutex> lock(disk->mutex);
    ASSERT_TRUE(disk->copiesDuringFlush.has_value()) << "the put did not flush the log";
    EXPECT_TRUE(*disk->copiesDuringFlush) << "the copies went out after the flush";
  }

  watch(keys[1], true);
  EXPECT_FALSE(ring[0]->node->putValue(keys[1], "w", Budget::forOperation()).done());
  EXPECT_EQ(std::vector<std::string>{keys[0]}, ring[0]->keys());
  EXPECT_EQ(std::vector<std::string>{keys[0]}, ring[1]->copies()) << "a copy of the failed write stayed";
  EXPECT_EQ(std::vector<std::string>{keys[0]}, ring[2]->copies()) << "a copy of the failed write stayed";
}

// A remove whose answer is lost on the way back was carried out: trying it
// again finds no key, and that is what was asked, not a refusal. A put
// whose answers are lost says it may have been done, never that it was not.
TEST(Replication, ARemoveWhoseAnswerWasLostIsNotCalledRefused) {
  auto net = std::make_shared<FakeNetwork>();
  auto ring = ring_of_three(net, 43050);
  const auto keys = keys_of(ring, 1, 1);
  ASSERT_TRUE(ring[0]->node->putValue(keys[0], "v", Budget::forOperation()).done());
  using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::ERASE;
  net->loseReplies(ring[1]->address, ERASE, 1);
  auto removed = ring[0]->node->removeValue(keys[0], Budget::forOperation());
  EXPECT_TRUE(removed.done() || removed.status.code() == Status::kUnknown) << removed.status.message();
  EXPECT_EQ("-", ring[2]->node->serve(fetch_request(keys[0]), Budget::forOperation()).value_or("?"));
}

// A remove whose first attempt went unanswered is called done on "no such
// key" only when that peer says so: another node that lacks the pair (it
// took the silent owner's place without a copy) says nothing of the pair
// still on the owner, which comes back with it. Whatever the remove says,
// a remove called done stays done once the owner is back.
TEST(Replication, ANoSuchKeyFromAnotherNodeDoesNotMakeAnUnansweredRemoveDone) {
  auto net = std::make_shared<FakeNetwork>();
  auto ring = ring_of_three(net, 43090);
  const auto keys = keys_of(ring, 1, 1);
  ASSERT_TRUE(ring[0]->node->putValue(keys[0], "v", Budget::forOperation()).done());
  Request drop("ring", NIMBRET::DHT::CORE::PROTOCOLS::CHORD::UNREPLICA);
  drop.addArg("key", keys[0]);
  for (std::size_t i : {0u, 2u}) ASSERT_EQ("+", ring[i]->node->serve(drop, Budget::forOperation()).value_or("?"));
  net->silence(ring[1]->address, true);
  auto removed = ring[0]->node->removeValue(keys[0], Budget::forOperation());
  net->silence(ring[1]->address, false);
  EXPECT_FALSE(removed.done()) << "no node that answered held the pair";
  EXPECT_EQ(Status::kUnknown, removed.status.code()) << removed.status.message();
  EXPECT_EQ(std::vector<std::string>{keys[0]}, ring[1]->keys());
}

TEST(Replication, APutWhoseAnswersWereLostMayHaveBeenDone) {
  auto net = std::make_shared<FakeNetwork>();
  auto ring = ring_of_three(net, 43070);
  const auto keys = keys_of(ring, 1, 1);
  // The key's node and the one after it, which takes its range when it
  // seems gone, both lose their answers.
  for (int i : {1, 2}) {
    net->loseReplies(ring[static_cast<std::size_t>(i)]->address, NIMBRET::DHT::CORE::PROTOCOLS::CHORD::STORE, 1000);
  }
  // Either the node gave both up in time and stored it itself (done), or
  // it says it may have been done; never that it was not.
  auto put = ring[0]->node->putValue(keys[0], "w", Budget::forOperation());
  EXPECT_TRUE(put.done() || put.status.code() == Status::kUnknown) << put.status.message();
  if (!put.done()) {
    EXPECT_NE(std::string::npos, put.status.message().find("may have been carried out")) << put.status.message();
  }
}

TEST(Replication, TheSuccessorOfANodeThatStopsAnsweringPromotesItsCopies) {
  auto net = std::make_shared<FakeNetwork>();
  auto ring = ring_of_three(net, 43100);
  const auto keys = keys_of(ring, 1, 5);
  for (const auto& key : keys) ASSERT_TRUE(ring[1]->node->putValue(key, "v-" + key, Budget::forOperation()).done());
  ASSERT_EQ(keys, ring[2]->copies());

  net->silence(ring[1]->address, true);
  // The successor holds the range now: the copies become its pairs ...
  EXPECT_TRUE(wait_until([&] { return ring[2]->keys() == keys; }, seconds(15))) << ring[2]->keys().size();
  for (const auto& key : keys) EXPECT_EQ("v-" + key, ring[2]->node->openData(key)) << key;
  // ... and go out again as copies to its own successor.
  EXPECT_TRUE(wait_until(
      [&] {
        auto copies = ring[0]->copies();
        return std::includes(copies.begin(), copies.end(), keys.begin(), keys.end());
      },
      seconds(15)));
}

TEST(Replication, AFormerHolderDropsItsCopiesWhenANodeJoinsBetween) {
  auto net = std::make_shared<FakeNetwork>();
  auto ring = ring_of_three(net, 43200);
  const auto keys = keys_of(ring, 0, 4);
  for (const auto& key : keys) ASSERT_TRUE(ring[0]->node->putValue(key, "v", Budget::forOperation()).done());
  ASSERT_EQ(keys, ring[2]->copies());
  // A node between the first two: the first node's holders become the new
  // node and the second; the third no longer needs its copies.
  int port = 43300;
  while (!(node_id(port) > ring[0]->id() && node_id(port) < ring[1]->id())) ++port;
  MemoryNode joiner(net, port, true);
  joiner.node->join(Node(ring[0]->node->getThisNode()->toString()));
  EXPECT_TRUE(wait_until([&] { return ring[2]->copies().empty(); }, seconds(20))) << ring[2]->copies().size();
  EXPECT_TRUE(wait_until([&] { return joiner.copies() == keys; }, seconds(20))) << joiner.copies().size();
  EXPECT_EQ(keys, ring[1]->copies());
}

// A node asked with back=1 (the node after it found the key in its range)
// answers for the key even while it is still on its way from the successor
// after a join, instead of calling it absent.
TEST(Replication, AJoinerAskedBackForAKeyStillOnItsSuccessorFindsIt) {
  auto net = std::make_shared<FakeNetwork>();
  auto ring = ring_of_three(net, 43500);
  int port = 43600;
  while (!(node_id(port) > ring[0]->id() && node_id(port) < ring[1]->id())) ++port;
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    const unsigned h = getIntSHA1("j" + std::to_string(i));
    if (h > ring[0]->id() && h <= node_id(port)) key = "j" + std::to_string(i);
  }
  ASSERT_TRUE(ring[0]->node->putValue(key, "v", Budget::forOperation()).done());
  // The joiner takes no pair, so the key stays on the successor; and the
  // node before it is cut off, so it knows no predecessor yet.
  net->storeFault(memory_address(port), StoreFault::kRefuse);
  net->silence(ring[0]->address, true);
  MemoryNode joiner(net, port, true);
  ASSERT_TRUE(joiner.node->join(Node(ring[2]->node->getThisNode()->toString())));
  // The moment it gave up on the silent node it took for its predecessor.
  joiner.node->setPredecessor(joiner.node->getThisNode());
  Request back = fetch_request(key);
  back.addArg("back", "1");
  EXPECT_EQ("=v", joiner.node->serve(back, Budget::forOperation()).value_or("?"));
  EXPECT_EQ(std::vector<std::string>{key}, ring[1]->keys());
  net->silence(ring[0]->address, false);
}

// A pair still on the successor after a join may carry a version from a
// clock ahead of the joiner's (its writer's clock ran fast). A put made at
// the joiner before the pair reached it must still be the newer one, and so
// must a put over a removal from such a clock, also when its copy to the
// successor is lost: otherwise the hand-over brings back the older value,
// or a tombstone that drops the key.
TEST(Replication, APutDuringAJoinIsNewerThanAPairFromAClockAhead) {
  const long long ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              (std::chrono::system_clock::now() + seconds(30)).time_since_epoch())
                              .count();
  struct Case {
    const char* name;
    bool removed;  // the successor holds a tombstone from the clock ahead
  } cases[] = {{"a pair", false}, {"a tombstone", true}};
  int base = 43700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = std::make_shared<FakeNetwork>();
    auto ring = ring_of_three(net, base);
    int port = base + 100;
    base += 200;
    while (!(node_id(port) > ring[0]->id() && node_id(port) < ring[1]->id())) ++port;
    std::string key;
    for (int i = 0; key.empty(); ++i) {
      const unsigned h = getIntSHA1("a" + std::to_string(i));
      if (h > ring[0]->id() && h <= node_id(port)) key = "a" + std::to_string(i);
    }
    ASSERT_TRUE(ring[1]->node->putValue(key, "ahead", Budget::forOperation(), false, ahead).done());
    if (c.removed) {
      ASSERT_TRUE(ring[1]->node->removeValue(key, Budget::forOperation(), false, ahead + 1).done());
    }

    const std::string held = ring[1]->dir.path() + (c.removed ? "/removed/" : "/data/") + key;
    auto on_successor = [&] { return std::filesystem::exists(held); };

    // The joiner takes no pair from its successor until the test says so,
    // and its comparisons with the holders end without answers.
    using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::DIGEST;
    net->storeFault(memory_address(port), StoreFault::kRefuse);
    for (int i : {1, 2}) net->loseReplies(ring[i]->address, DIGEST, 1000);
    MemoryNode joiner(net, port, true);
    ASSERT_TRUE(joiner.node->join(Node(ring[2]->node->getThisNode()->toString())));
    ASSERT_TRUE(wait_until([&] { return joiner.node->getPredecessor()->getId() == ring[0]->id(); }, seconds(10)));
    // The put's copies are lost, so no holder's reply tells the joiner of
    // the newer version there.
    for (int i : {1, 2}) net->storeFault(ring[i]->address, StoreFault::kLose);
    ASSERT_TRUE(joiner.node->putValue(key, "latest", Budget::forOperation()).done());
    for (int i : {1, 2}) net->storeFault(ring[i]->address, StoreFault::kNone);
    for (int i : {1, 2}) net->loseReplies(ring[i]->address, DIGEST, 0);
    ASSERT_TRUE(on_successor()) << "the pair was handed over before the put";

    net->storeFault(memory_address(port), StoreFault::kNone);
    EXPECT_TRUE(wait_until([&] { return !on_successor(); }, seconds(20))) << "the hand-over did not end";
    for (const MemoryNode* n : {&joiner, ring[0].get(), ring[2].get()}) {
      EXPECT_EQ("latest", n->node->getValue(key, Budget::forOperation()).value.value_or("(absent)")) << n->address;
    }
  }
}


}  // namespace
