// Ring state and lookup, maintenance steps and pointer repair, without any
// network: a fake peer link records requests and returns scripted replies.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "nimbret/dht/core/protocols/chord/AbstractChord.h"

using namespace NIMBRET::DHT::CORE::PROTOCOLS::CHORD;
using NIMBRET::DHT::CORE::NODE::Node;
using NIMBRET::DHT::UTILS::REQUEST::Request;

namespace {

class FakeChord : public AbstractChord {
 public:
  struct Sent {
    std::string wire;
    std::string to;
  };
  std::vector<Sent> sent;
  std::deque<std::string> replies;  // answered in order; "" when none left

  explicit FakeChord(int id, const std::string& ip = "10.0.0.1", int port = 80) { initialize(ip, id, port); }

  std::string getIdentifier() const override { return "ring-a"; }
  NIMBRET::DHT::CORE::TRANSPORT::ITransport* getTransport() override { return nullptr; }
  void put(std::string, std::string) override {}
  std::string get(std::string) override { return ""; }
  void checkStable() override {}
  std::string sendRequest(const Request& request, NodePtr destination) override {
    sent.push_back({request.serialize(), destination->toString()});
    if (replies.empty()) return "";
    std::string r = replies.front();
    replies.pop_front();
    return r;
  }

  void setFinger(int i, NodePtr n) {
    std::lock_guard<std::mutex> lock(ringMutex);
    fingerTable[static_cast<size_t>(i)] = std::move(n);
  }
};

NodePtr peer(int id, int port = 81) { return std::make_shared<Node>("10.0.0.2", id, port); }

TEST(InsideRange, ClosedIntervalsOnTheRing) {
  FakeChord c(1);
  struct Case { int id, begin, end; bool inside; };
  const Case cases[] = {
      {5, 3, 7, true},    {3, 3, 7, true},    {7, 3, 7, true},    {8, 3, 7, false},
      {510, 510, 5, true}, {512, 510, 5, true}, {0, 510, 5, true},  {5, 510, 5, true},
      {6, 510, 5, false}, {509, 510, 5, false}, {4, 4, 4, true},    {5, 4, 4, false},
  };
  for (const auto& k : cases) EXPECT_EQ(k.inside, c.insideRange(k.id, k.begin, k.end)) << k.id << " " << k.begin << " " << k.end;
  for (int x = 0; x <= 512; ++x) ASSERT_TRUE(c.insideRange(x, 201, 200)) << x;
}

TEST(Lookup, LonePeerAnswersEverythingItself) {
  FakeChord c(157);
  for (int id = 0; id <= 512; ++id) ASSERT_EQ(c.getThisNode(), c.findSuccessor(id));
  EXPECT_TRUE(c.sent.empty());
  EXPECT_EQ(c.getThisNode(), c.closestPrecedingNode(3));
}

TEST(Lookup, AnswersFromTheSuccessorOrAsksAPeer) {
  FakeChord c(100);
  NodePtr succ = peer(200);
  c.setSuccessor(succ);
  EXPECT_EQ(succ, c.findSuccessor(150));
  EXPECT_EQ(succ, c.findSuccessor(200));
  EXPECT_TRUE(c.sent.empty());

  c.replies = {"300@10.0.0.3:82", "90@10.0.0.4:83"};
  EXPECT_EQ("300@10.0.0.3:82", c.findSuccessor(201)->toString());
  EXPECT_EQ("90@10.0.0.4:83", c.findSuccessor(100)->toString());
  ASSERT_EQ(2u, c.sent.size());
  EXPECT_EQ("/findsucc?id=201&checksum=0", c.sent[0].wire);
  EXPECT_EQ(succ->toString(), c.sent[0].to);  // no finger beyond the successor
  EXPECT_EQ("/findsucc?id=100&checksum=0", c.sent[1].wire);
}

TEST(Lookup, ClosestPrecedingNodeSkipsFingerZero) {
  FakeChord c(100);
  NodePtr succ = peer(110);
  c.setSuccessor(succ);
  c.setFinger(0, peer(105));
  c.setFinger(3, peer(150));
  c.setFinger(8, peer(400));
  EXPECT_EQ(400u, c.closestPrecedingNode(450)->getId());
  EXPECT_EQ(150u, c.closestPrecedingNode(300)->getId());
  EXPECT_EQ(110u, c.closestPrecedingNode(106)->getId()) << "finger 0 is never examined";
  EXPECT_EQ(110u, c.closestPrecedingNode(150)->getId()) << "open interval: 150 itself does not precede 150";
}

TEST(Status, FreshPeer) {
  FakeChord c(157, "10.0.0.5", 8080);
  EXPECT_EQ("ring-a on 10.0.0.5:8080\n<NODE: 157, PRED: 157, SUCC: 157>\n"
            "\tFingers Table: [157, 157, 157, 157, 157, 157, 157, 157, 157]\n\n",
            c.printStatus());
}

TEST(Maintenance, FingerTargetsWrapAt512AndRefreshInTurn) {
  FakeChord c(500);
  const unsigned expected[] = {501, 502, 504, 508, 4, 20, 52, 116, 244};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(expected[i], c.fingerTarget(i)) << i;

  NodePtr succ = peer(10);
  c.setSuccessor(succ);  // targets 501 to 10 are answered locally; the rest ask a peer
  c.replies.assign(20, "300@10.0.0.3:82");
  for (int round = 0; round < 10; ++round) c.fixFingersTable();
  auto fingers = c.getFingerTable();
  EXPECT_EQ(succ, fingers[0]);  // refreshed in rounds 1 and 10
  EXPECT_EQ(succ, fingers[4]);
  EXPECT_EQ(300u, fingers[5]->getId());
  EXPECT_EQ(300u, fingers[8]->getId());
  EXPECT_EQ(4u, c.sent.size()) << "one lookup for each of fingers 5 to 8";
}

TEST(Maintenance, StabilizeAdoptsTheSuccessorsPredecessorAndNotifies) {
  FakeChord c(100);
  c.setSuccessor(peer(200));
  c.replies = {"150@10.0.0.9:90", ""};
  c.stabilize();
  EXPECT_EQ(150u, c.getSuccessor()->getId());
  ASSERT_EQ(2u, c.sent.size());
  EXPECT_EQ("/getpred?checksum=0", c.sent[0].wire);
  EXPECT_EQ("/notif?node=100%4010.0.0.1%3A80&checksum=0", c.sent[1].wire);
  EXPECT_EQ("150@10.0.0.9:90", c.sent[1].to);

  // A reported predecessor outside (us, successor) or equal to us changes nothing.
  for (const char* reply : {"250@h:1", "100@10.0.0.1:80"}) {
    c.replies = {reply, ""};
    c.stabilize();
    EXPECT_EQ(150u, c.getSuccessor()->getId()) << reply;
  }
}

TEST(Maintenance, NotifyAcceptsCloserPredecessorsOnly) {
  FakeChord c(100);
  EXPECT_TRUE(c.notify(peer(300)));  // no predecessor known: any notifier
  EXPECT_TRUE(c.notify(peer(50)));   // between 300 and 100, wrapping
  EXPECT_FALSE(c.notify(peer(20)));
  EXPECT_FALSE(c.notify(peer(100)));
  EXPECT_EQ(50u, c.getPredecessor()->getId());
  FakeChord lone(7);
  NodePtr self = std::make_shared<Node>(lone.getThisNode()->toString());
  EXPECT_TRUE(lone.notify(self));  // a lone peer adopts its own fresh copy
  EXPECT_EQ(self, lone.getPredecessor());
}

TEST(Maintenance, JoinTakesTheBootstrapAnswerAsSuccessor) {
  FakeChord c(100);
  c.replies = {"200@10.0.0.2:81"};
  EXPECT_TRUE(c.join(Node("localhost", 12345)));
  EXPECT_EQ("200@10.0.0.2:81", c.getSuccessor()->toString());
  EXPECT_EQ(100u, c.getPredecessor()->getId());
  ASSERT_EQ(1u, c.sent.size());
  EXPECT_EQ("/findsucc?id=100&overlay_id=ring-a&checksum=0", c.sent[0].wire);
  EXPECT_EQ("0@localhost:12345", c.sent[0].to);
}

TEST(Repair, ReplacesPointersByIdentifierButNotTheLastFinger) {
  FakeChord c(100);
  c.setSuccessor(peer(200));
  c.setPredecessor(peer(50));
  c.setFinger(0, peer(200));
  c.setFinger(4, peer(200, 99));  // another peer with the same identifier
  c.setFinger(8, peer(200));
  EXPECT_FALSE(c.pointsOnlyToSelf());

  c.replacePointersTo(200);
  EXPECT_EQ(100u, c.getSuccessor()->getId());
  EXPECT_NE(c.getThisNode(), c.getSuccessor()) << "a fresh descriptor, not the same object";
  auto fingers = c.getFingerTable();
  EXPECT_EQ(100u, fingers[0]->getId());
  EXPECT_EQ(100u, fingers[4]->getId());
  EXPECT_EQ(200u, fingers[8]->getId()) << "the last finger is never looked at";
  EXPECT_FALSE(c.pointsOnlyToSelf()) << "the predecessor is still 50";

  c.replacePointersTo(50);
  EXPECT_TRUE(c.pointsOnlyToSelf()) << "only the last finger names another peer";
}

}  // namespace
