// Ring state and lookup, maintenance steps and pointer repair, without any
// network: a fake peer link records requests and returns scripted replies.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbret/dht/core/protocols/chord/AbstractChord.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"

using namespace NIMBRET::DHT::CORE::PROTOCOLS::CHORD;
using NIMBRET::DHT::CORE::NODE::Node;
using NIMBRET::DHT::UTILS::REQUEST::Request;
using Budget = NIMBRET::DHT::CORE::PROTOCOLS::CHORD::Budget;

namespace {

class FakeChord : public AbstractChord {
 public:
  struct Sent {
    std::string wire;
    std::string to;
  };
  std::vector<Sent> sent;
  // Answered in order; "" when none are left, and kSilent makes the peer
  // seem gone.
  std::deque<std::string> replies;
  static constexpr const char* kSilent = "<silent>";

  explicit FakeChord(int id, const std::string& ip = "10.0.0.1", int port = 80) { initialize(ip, id, port); }

  std::string getIdentifier() const override { return "ring-a"; }
  NIMBRET::DHT::CORE::TRANSPORT::ITransport* getTransport() override { return nullptr; }
  void put(std::string, std::string) override {}
  std::string get(std::string) override { return ""; }
  void checkStable() override {}
  std::string sendRequest(const Request& request, NodePtr destination) override {
    return ask(request, destination, Budget::forOperation()).reply;
  }
  Exchange ask(const Request& request, const NodePtr& destination, const Budget&) override {
    sent.push_back({request.serialize(), destination->toString()});
    if (replies.empty()) return Exchange::answered("");
    std::string r = replies.front();
    replies.pop_front();
    return r == kSilent ? Exchange::silent("gone") : Exchange::answered(r);
  }

  void setFinger(int i, NodePtr n) {
    pointers.setFinger(static_cast<std::size_t>(i), std::move(n));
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

TEST(RingArc, OpenHalfOpenAndClosedArcs) {
  struct Case { uint32_t x, a, b; bool open, halfOpen, closed; };
  const Case cases[] = {
      {5, 3, 7, true, true, true},       {7, 3, 7, false, true, true},      {3, 3, 7, false, false, true},
      {4, 3, 4, false, true, true},      {300, 3, 4, false, false, false},  // neighbours: nothing between
      {0, 512, 1, true, true, true},     {1, 512, 0, false, false, false},  // across the top
      {300, 100, 100, true, true, false}, {100, 100, 100, false, true, true},  // one node: the whole ring
      {99, 100, 99, false, true, true},  {98, 100, 99, true, true, true},   {511, 0, 512, true, true, true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.open, in_open_arc(k.x, k.a, k.b)) << k.x << " (" << k.a << ", " << k.b << ")";
    EXPECT_EQ(k.halfOpen, in_half_open_arc(k.x, k.a, k.b)) << k.x << " (" << k.a << ", " << k.b << "]";
    EXPECT_EQ(k.closed, in_closed_arc(k.x, k.a, k.b)) << k.x << " [" << k.a << ", " << k.b << "]";
  }
  // (n, n + 1) holds nothing for every n, the wrap at 512 included.
  for (uint32_t n = 0; n < kRingIdentifiers; ++n) {
    for (uint32_t x = 0; x < kRingIdentifiers; ++x) ASSERT_FALSE(in_open_arc(x, n, (n + 1) % kRingIdentifiers)) << n;
  }
}

// Every place the node tests an interval, at every spacing of its
// neighbours: predecessor at self - 1, successor at self + 1, both, across
// the top of the ring, and rings of two at distances 1 and 512.
TEST(RingArc, NeighbouringIdentifiersAtEveryPlaceThatTestsAnInterval) {
  struct Case {
    int self, pred, succ, other;
    bool notifyTakes;     // `other` is a closer predecessor
    bool successorTakes;  // `other` is a closer successor
  };
  const Case cases[] = {
      {100, 99, 101, 300, false, false}, {100, 99, 200, 150, false, true}, {100, 50, 101, 75, true, false},
      {512, 511, 0, 300, false, false},  {0, 512, 1, 300, false, false},   {100, 101, 101, 300, true, false},
      {100, 99, 99, 300, false, true},
  };
  for (const auto& k : cases) {
    const std::string name = std::to_string(k.self) + " between " + std::to_string(k.pred) + " and " +
                             std::to_string(k.succ) + ", other " + std::to_string(k.other);
    auto fresh = [&] {
      auto c = std::make_unique<FakeChord>(k.self);
      c->setPredecessor(peer(k.pred, 70));
      c->setSuccessor(peer(k.succ, 71));
      return c;
    };
    auto c = fresh();
    EXPECT_EQ(k.notifyTakes, c->notify(peer(k.other))) << name;
    EXPECT_EQ(k.notifyTakes ? k.other : k.pred, static_cast<int>(c->getPredecessor()->getId())) << name;

    c = fresh();
    EXPECT_EQ(k.successorTakes, c->adoptCloserSuccessor(peer(k.other))) << name;

    // The successor names `other` as its predecessor.
    c = fresh();
    c->replies = {peer(k.other)->toString(), "", ""};
    c->stabilize();
    EXPECT_EQ(k.successorTakes ? k.other : k.succ, static_cast<int>(c->getSuccessor()->getId())) << name;

    // A finger on `other` precedes the successor only when it lies before it.
    c = fresh();
    c->setFinger(8, peer(k.other));
    EXPECT_EQ(k.successorTakes ? k.other : k.succ, static_cast<int>(c->closestPrecedingNode(k.succ)->getId())) << name;

    // The successor itself is answered without asking anyone.
    c = fresh();
    EXPECT_EQ(k.succ, static_cast<int>(c->findSuccessor(k.succ)->getId())) << name;
    EXPECT_TRUE(c->sent.empty()) << name;
  }
}

// A state stabilisation cannot leave: the successor skips a node whose
// predecessor is us, so asking the successor changes nothing. The table of
// known peers holds the skipped node; it is asked and taken.
TEST(PointerChecks, AKnownPeerBetweenThePointersIsAskedAndTaken) {
  FakeChord c(100);
  c.setSuccessor(peer(200, 82));
  c.setSuccessor(peer(300, 83));
  c.setPredecessor(peer(60, 84));
  c.setPredecessor(peer(20, 85));
  // 200 names us as its predecessor; 60 names us as its successor.
  c.replies = {"100@10.0.0.1:80", "100@10.0.0.1:80"};
  c.checkPointers(Budget::forOperation());
  ASSERT_EQ(2u, c.sent.size());
  EXPECT_EQ("/getpred?checksum=0", c.sent[0].wire);
  EXPECT_EQ("200@10.0.0.2:82", c.sent[0].to);
  EXPECT_EQ(0u, c.sent[1].wire.find("/findsucc?id=61&")) << c.sent[1].wire;
  EXPECT_EQ("60@10.0.0.2:84", c.sent[1].to);
  EXPECT_EQ(200u, c.getSuccessor()->getId());
  EXPECT_EQ(60u, c.getPredecessor()->getId());

  // Pointers that agree with the table cost nothing.
  c.sent.clear();
  c.checkPointers(Budget::forOperation());
  EXPECT_TRUE(c.sent.empty());

  // A known peer that does not answer is dropped; one that names a peer
  // between it and us is not taken, the peer it named is asked next time.
  FakeChord d(100);
  d.setSuccessor(peer(200, 82));
  d.setSuccessor(peer(300, 83));
  d.replies = {FakeChord::kSilent};
  d.checkPointers(Budget::forOperation());
  EXPECT_EQ(300u, d.getSuccessor()->getId());
  ASSERT_NE(nullptr, d.knownPeers().ownerOf(150));
  EXPECT_EQ(300u, d.knownPeers().ownerOf(150)->getId()) << "the silent peer is out of the table";
  FakeChord e(100);
  e.setSuccessor(peer(200, 82));
  e.setSuccessor(peer(300, 83));
  e.replies = {"150@10.0.0.3:86", "100@10.0.0.1:80"};
  e.checkPointers(Budget::forOperation());
  EXPECT_EQ(300u, e.getSuccessor()->getId());
  e.checkPointers(Budget::forOperation());
  EXPECT_EQ("150@10.0.0.3:86", e.sent.back().to);
  EXPECT_EQ(150u, e.getSuccessor()->getId());
}

// The questions that learn the ring walk round it: each asks the last node
// the one before named, so a ring is learned r nodes a question.
TEST(PointerChecks, ExplorationWalksRoundTheRingThreeNodesAQuestion) {
  FakeChord c(100);
  c.setSuccessor(peer(110, 81));
  c.replies = {"120@10.0.0.2:82\n130@10.0.0.2:83\n140@10.0.0.2:84\n",
               "150@10.0.0.2:85\n160@10.0.0.2:86\n170@10.0.0.2:87\n",
               "180@10.0.0.2:88\n90@10.0.0.2:89\n100@10.0.0.1:80\n",
               "95@10.0.0.2:90\n100@10.0.0.1:80\n110@10.0.0.2:81\n"};
  std::vector<bool> done;
  for (int i = 0; i < 4; ++i) done.push_back(c.ringSearch().explore(Budget::forOperation()));
  ASSERT_EQ(4u, c.sent.size());
  EXPECT_EQ("110@10.0.0.2:81", c.sent[0].to);
  EXPECT_EQ("140@10.0.0.2:84", c.sent[1].to);
  EXPECT_EQ("170@10.0.0.2:87", c.sent[2].to);
  EXPECT_EQ("90@10.0.0.2:89", c.sent[3].to);
  // The first question went from identifier 0 past this node, the last
  // one's list goes on past it: each ends a walk.
  EXPECT_EQ((std::vector<bool>{true, false, false, true}), done);
  EXPECT_EQ(10u, c.knownPeers().size());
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

TEST(Maintenance, FingersAreReadOffTheTableOfKnownPeers) {
  FakeChord c(500);
  const unsigned expected[] = {501, 502, 504, 508, 4, 20, 52, 116, 244};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(expected[i], c.ringState().fingerTarget(i)) << i;

  // Known: 10 (the successor) and 300. Targets 501 to 10 belong to 10, the
  // rest to 300; no lookup is sent for any of them.
  c.setSuccessor(peer(10));
  c.setPredecessor(peer(300, 82));
  for (int round = 0; round < 10; ++round) c.fixFingersTable();
  auto fingers = c.ringState().fingers();
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(10u, fingers[static_cast<std::size_t>(i)]->getId()) << i;
  for (int i = 5; i <= 8; ++i) EXPECT_EQ(300u, fingers[static_cast<std::size_t>(i)]->getId()) << i;
  EXPECT_TRUE(c.sent.empty());

  // A known peer that stopped answering is left out: its targets fall to
  // the next known one, here this node itself.
  c.replacePointersTo(300);
  c.refreshFingersFromTable();
  fingers = c.ringState().fingers();
  EXPECT_EQ(500u, fingers[8]->getId());
  EXPECT_EQ(10u, fingers[0]->getId());
  EXPECT_TRUE(c.sent.empty());
}

TEST(Maintenance, StabilizeWalksToTheNearestSuccessorAndNotifiesIt) {
  FakeChord c(100);
  c.setSuccessor(peer(200));
  // One request a step: 200 names 150 before it, 150 names 120, and 120
  // takes us as its predecessor and sends its successor list: one round
  // reaches 120.
  c.replies = {"150@10.0.0.9:90\n200@10.0.0.2:81\n", "120@10.0.0.9:95\n", "100@10.0.0.1:80\n200@10.0.0.2:81\n100@10.0.0.1:80\n"};
  c.stabilize();
  EXPECT_EQ(120u, c.getSuccessor()->getId());
  ASSERT_EQ(3u, c.sent.size());
  for (const auto& sent : c.sent) EXPECT_EQ("/stabilize?node=100%4010.0.0.1%3A80&checksum=0", sent.wire);
  EXPECT_EQ("150@10.0.0.9:90", c.sent[1].to);
  EXPECT_EQ("120@10.0.0.9:95", c.sent[2].to);
  // Fingers whose targets lie before the new successor now name it.
  EXPECT_EQ(120u, c.ringState().fingers()[4]->getId());  // target 116
  // The new successor's list completes ours (without us).
  auto list = c.ringState().successorList();
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(120u, list[0]->getId());
  EXPECT_EQ(200u, list[1]->getId());

  // A reported predecessor outside (us, successor) or equal to us changes nothing.
  for (const char* reply : {"250@h:1", "100@10.0.0.1:80"}) {
    c.replies = {reply};
    c.stabilize();
    EXPECT_EQ(120u, c.getSuccessor()->getId()) << reply;
  }

  // A successor of the original protocol answers with a status line: it is
  // asked for its predecessor and notified in its own forms, from then on.
  c.sent.clear();
  c.replies = {"HTTP/1.1 404 Not Found\r\n\r\n", "100@10.0.0.1:80", ""};
  c.stabilize();
  ASSERT_EQ(3u, c.sent.size());
  EXPECT_EQ("/getpred?checksum=0", c.sent[1].wire);
  EXPECT_EQ("/notif?node=100%4010.0.0.1%3A80&checksum=0", c.sent[2].wire);
  c.sent.clear();
  c.replies = {"100@10.0.0.1:80", ""};
  c.stabilize();
  ASSERT_EQ(2u, c.sent.size());
  EXPECT_EQ("/getpred?checksum=0", c.sent[0].wire);
  ASSERT_EQ(1u, c.ringState().successorList().size()) << "no list from a node that keeps none";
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
  EXPECT_EQ("/findsucc?id=100&node=100%4010.0.0.1%3A80&overlay_id=ring-a&checksum=0", c.sent[0].wire);
  EXPECT_EQ("0@localhost:12345", c.sent[0].to);
}

TEST(Repair, ReplacesPointersByIdentifierButNotTheLastFinger) {
  FakeChord c(100);
  c.setSuccessor(peer(200));
  c.setPredecessor(peer(50));
  c.setFinger(0, peer(200));
  c.setFinger(4, peer(200, 99));  // another peer with the same identifier
  c.setFinger(8, peer(200));
  EXPECT_FALSE(c.ringState().alone());

  c.replacePointersTo(200);
  EXPECT_EQ(100u, c.getSuccessor()->getId());
  EXPECT_NE(c.getThisNode(), c.getSuccessor()) << "a fresh descriptor, not the same object";
  auto fingers = c.ringState().fingers();
  EXPECT_EQ(100u, fingers[0]->getId());
  EXPECT_EQ(100u, fingers[4]->getId());
  EXPECT_EQ(200u, fingers[8]->getId()) << "the last finger is never looked at";
  EXPECT_FALSE(c.ringState().alone()) << "the predecessor is still 50";

  c.replacePointersTo(50);
  EXPECT_TRUE(c.ringState().alone()) << "only the last finger names another peer";
}

TEST(Lookup, ImpossibleIdentifiersAreRefusedWithoutAsking) {
  FakeChord c(100);
  c.setSuccessor(peer(200));
  for (int id : {-1, 513, 100000}) EXPECT_EQ(nullptr, c.findSuccessor(id)) << id;
  EXPECT_TRUE(c.sent.empty());
}

TEST(Lookup, ASilentPeerIsRepairedAndPassedOver) {
  FakeChord c(100);
  NodePtr succ = peer(200);
  c.setSuccessor(succ);
  c.setFinger(0, succ);
  c.setFinger(7, peer(300, 82));
  c.setFinger(8, peer(400, 83));
  c.replies = {FakeChord::kSilent, "460@10.0.0.6:86"};
  EXPECT_EQ(460u, c.findSuccessor(450)->getId());
  ASSERT_EQ(2u, c.sent.size());
  EXPECT_EQ("400@10.0.0.2:83", c.sent[0].to);
  EXPECT_EQ("300@10.0.0.2:82", c.sent[1].to) << "the silent last finger is not asked twice";

  // A reply that is no node text is no answer: asked again, a bounded
  // number of times.
  c.sent.clear();
  c.replies = {"", "null", "5@h:0", "600@h:1", "7@a b:1", "455@10.0.0.7:87"};
  EXPECT_EQ(nullptr, c.findSuccessor(350));
  EXPECT_EQ(3u, c.sent.size());
  EXPECT_EQ(455u, c.findSuccessor(350)->getId());
  EXPECT_EQ(6u, c.sent.size());
}

TEST(Lookup, PeerTextsAreReadStrictly) {
  FakeChord c(100);
  struct Case { std::string text; bool valid; };
  const Case cases[] = {
      {"157@192.168.1.10:8080", true}, {"0@localhost:1", true},  {"512@a-b.c_d:65535", true},
      {"", false},                     {"null", false},           {"157@192.168.1.10", false},
      {"513@h:80", false},             {"-1@h:80", false},        {"007@h:80", true},
      {"0007@h:80", false},            {"1@h:0", false},          {"1@h:65536", false},
      {"1@h:080", false},              {"1@:80", false},          {"1@a@b:80", false},
      {"1@a b:80", false},             {"1@h:80 ", false},        {" 1@h:80", false},
  };
  for (const auto& k : cases) EXPECT_EQ(k.valid, c.readPeer(k.text) != nullptr) << k.text;
}

TEST(Maintenance, ANewPeerLearnsItsPredecessorFromItsSuccessor) {
  FakeChord c(100);
  c.setSuccessor(peer(200));
  c.replies = {"50@10.0.0.5:85", ""};
  EXPECT_TRUE(c.stabilize());
  EXPECT_EQ(50u, c.getPredecessor()->getId());
  EXPECT_EQ(200u, c.getSuccessor()->getId());
  c.replies = {"60@10.0.0.6:86", ""};
  EXPECT_FALSE(c.stabilize()) << "a known predecessor is only replaced by a notification";
  EXPECT_EQ(50u, c.getPredecessor()->getId());

  // A successor that knows no predecessor names itself: that is no predecessor of ours.
  FakeChord d(100);
  d.setSuccessor(peer(200));
  d.replies = {"200@10.0.0.2:81", ""};
  EXPECT_FALSE(d.stabilize());
  EXPECT_EQ(100u, d.getPredecessor()->getId());
}

TEST(Maintenance, AnotherNodeWithOurIdentifierIsIgnored) {
  FakeChord c(100);
  NodePtr impostor = std::make_shared<Node>("10.0.0.9", 100, 99);
  EXPECT_FALSE(c.acceptable(impostor));
  EXPECT_FALSE(c.notify(impostor));
  EXPECT_EQ(c.getThisNode(), c.getPredecessor());
  c.setSuccessor(peer(200));
  c.replies = {impostor->toString(), ""};
  c.stabilize();
  EXPECT_EQ(100u, c.getPredecessor()->getId());
  EXPECT_EQ(200u, c.getSuccessor()->getId());

  // Joining a ring that already has our identifier is refused before
  // anything else is sent.
  FakeChord j(100);
  j.replies = {impostor->toString()};
  EXPECT_FALSE(j.join(Node("localhost", 12345)));
  ASSERT_NE(nullptr, j.ringState().colliding());
  EXPECT_EQ("100@10.0.0.9:99", j.ringState().colliding()->toString());
  EXPECT_EQ(1u, j.sent.size());
  EXPECT_EQ(j.getThisNode(), j.getSuccessor());
}

TEST(Repair, ASilentSuccessorIsReplacedByTheNextFinger) {
  FakeChord c(100);
  c.setSuccessor(peer(200));
  c.setFinger(0, peer(200));
  c.setFinger(1, peer(200));
  c.setFinger(5, peer(300, 82));
  c.setFinger(6, peer(400, 83));
  c.replacePointersTo(200);
  EXPECT_EQ(300u, c.getSuccessor()->getId());
  c.replacePointersTo(100);
  EXPECT_EQ(300u, c.getSuccessor()->getId()) << "a node never gives up on itself";

  // A peer that did not answer lately is not adopted again from the
  // successor's word, nor asked by lookups.
  c.replies = {"200@10.0.0.2:81", ""};
  c.stabilize();
  EXPECT_EQ(300u, c.getSuccessor()->getId());
  c.sent.clear();
  c.setFinger(8, peer(200));
  c.replies = {"460@10.0.0.6:86"};
  c.findSuccessor(350);
  ASSERT_EQ(1u, c.sent.size());
  EXPECT_EQ("300@10.0.0.2:82", c.sent[0].to) << "the silent peer in the last finger is passed over";
}

TEST(Budget, ShrinksWithEveryHopAndTravelsAsArguments) {
  Budget fresh = Budget::forOperation();
  EXPECT_EQ(Budget::kMaxHops, fresh.hopsLeft());
  EXPECT_FALSE(fresh.spent());
  EXPECT_FALSE(fresh.onServerThread());
  Request r("ov", GET);
  r.addArg("key", "k");
  fresh.passOn(r, fresh.attemptDeadline());
  const int ttl = std::stoi(r.getArg("ttl"));
  const int ms = std::stoi(r.getArg("budget_ms"));
  EXPECT_EQ(Budget::kMaxHops - 1, ttl);
  EXPECT_GT(ms, 1000);
  EXPECT_LE(ms, Budget::kAttempt.count() - Budget::kHopMargin.count());

  struct Case { std::optional<std::string> ttl, ms; int hops; long maxMs; bool spent; };
  const Case cases[] = {
      {std::nullopt, std::nullopt, Budget::kMaxHops, 6000, false},
      {"3", "800", 3, 800, false},
      {"0", "800", 0, 800, true},
      {"1000", "99999999", Budget::kMaxHops, 6000, false},  // never more than a fresh budget
      {"x", "-5", Budget::kMaxHops, 6000, false},           // unreadable: a fresh budget
      {"2", "0", 2, 0, true},
  };
  for (const auto& k : cases) {
    Budget b = Budget::fromPeer(k.ttl, k.ms);
    EXPECT_EQ(k.hops, b.hopsLeft());
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(b.left()).count(), k.maxMs);
    EXPECT_EQ(k.spent, b.spent());
    EXPECT_TRUE(b.onServerThread());
  }
}

}  // namespace
