// A ring that cannot be locked up: requests that cannot be valid are refused
// at once, forwarded operations end within a bound whatever a peer does
// (crash, stall, refuse a request), answers during joins are right, and a
// node whose identifier is taken refuses to join.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nimbret/dht/utils/crypto/sha1.h"
#include "nimbret/utils/utils.h"
#include "support/fake_peer.h"
#include "support/ring.h"

using namespace nimbret_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A forwarded operation gives up well within this (the node's own budget is
// 6 s; sanitizer builds are slower).
constexpr milliseconds kAnswerBound{8000};

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Puts key0..key{count-1} with values v0.. through the ring's nodes in turn.
void put_keys(const Ring& ring, int count) {
  for (int i = 0; i < count; ++i) {
    auto reply = ring[static_cast<std::size_t>(i) % ring.size()]->request("/put?key=" + key_name(i) + "&value=v" +
                                                                           std::to_string(i));
    ASSERT_EQ("", reply.value_or("?")) << key_name(i);
  }
}

// The keys among key0..key{count-1} whose owner in `ids` is `owner`.
std::vector<std::string> keys_owned_by(const std::vector<unsigned>& ids, unsigned owner, int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    if (owner_of(ids, getIntSHA1(key_name(i))) == owner) keys.push_back(key_name(i));
  }
  return keys;
}

// Reads random keys through random nodes from several threads and records
// every reply that is late, missing, a node text or a wrong value.
class Readers {
 public:
  Readers(std::vector<int> ports, int keys, std::vector<std::string> may_be_null)
      : ports_(std::move(ports)), keys_(keys), may_be_null_(std::move(may_be_null)) {}
  ~Readers() { stop(); }

  void start(int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, t] {
        std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
        while (!stopping_) {
          int port = currentPort(rng);
          int i = static_cast<int>(rng() % static_cast<unsigned>(keys_));
          TimedReply r = timed_request(port, "/get?key=" + key_name(i), seconds(20));
          ++reads_;
          check(port, i, r);
        }
      });
    }
  }
  // Asks the readers to end after their current request.
  void halt() { stopping_ = true; }
  void stop() {
    stopping_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Stops reading through `port` (a node about to be killed or stopped).
  void avoid(int port) {
    std::lock_guard<std::mutex> lock(mu_);
    ports_.erase(std::remove(ports_.begin(), ports_.end(), port), ports_.end());
  }
  std::vector<std::string> problems() {
    std::lock_guard<std::mutex> lock(mu_);
    return problems_;
  }
  int reads() const { return reads_; }

 private:
  int currentPort(std::mt19937& rng) {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_[rng() % ports_.size()];
  }
  void check(int port, int i, const TimedReply& r) {
    {
      // A node being avoided (stopped or killed) may have been asked just
      // before; only nodes still in the set must answer.
      std::lock_guard<std::mutex> lock(mu_);
      if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) return;
    }
    std::string what;
    if (!r.reply) {
      what = "no answer";
    } else if (r.elapsed > kAnswerBound) {
      what = "answered after " + std::to_string(r.elapsed.count()) + " ms";
    } else if (is_node_text(*r.reply)) {
      what = "a node text as the value: " + *r.reply;
    } else if (*r.reply != "v" + std::to_string(i) &&
               !(*r.reply == "null" && contains(may_be_null_, key_name(i)))) {
      what = "wrong value: " + r.reply->substr(0, 60);
    }
    if (what.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (problems_.size() < 20) problems_.push_back(key_name(i) + " via " + std::to_string(port) + ": " + what);
  }

  std::mutex mu_;
  std::vector<int> ports_;
  int keys_;
  std::vector<std::string> may_be_null_;
  std::vector<std::string> problems_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> reads_{0};
  std::vector<std::thread> threads_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// What the nodes reported, for a failure message.
std::string reports_of(const Ring& ring) {
  std::string s;
  for (const auto& n : ring) s += "-- node " + std::to_string(n->id()) + " stderr:\n" + n->err().substr(0, 2000);
  return s;
}

// --- Requests that cannot be valid ---------------------------------------

TEST(Bounds, LookupOfAnImpossibleIdentifierIsRefusedAtOnce) {
  auto ports = free_ports(28000, 3);
  NodeProcess lone(ports[0]);
  const char* targets[] = {"/findsucc?id=100000", "/findsucc?id=513", "/findsucc?id=-1",
                           "/findsucc?id=x",      "/findsucc?id=",    "/findsucc?id=4294967808"};
  for (const char* t : targets) {
    TimedReply r = timed_request(lone.port(), t, seconds(5));
    ASSERT_TRUE(r.reply.has_value()) << t;
    EXPECT_EQ("", *r.reply) << t;
    EXPECT_LT(r.elapsed, scaled(milliseconds(1000))) << t;
  }
  EXPECT_TRUE(wait_until([&] { return thread_count(lone.pid()) < 24; }, seconds(10)))
      << "threads left waiting on requests the node sent itself";
  TimedReply probe = timed_request(lone.port(), "/getpred", seconds(5));
  EXPECT_TRUE(probe.reply.has_value());
  EXPECT_LT(probe.elapsed, scaled(milliseconds(1000)));

  // In a ring, one such request locks nobody either.
  Ring ring;
  ring.push_back(std::make_unique<NodeProcess>(ports[1], lone.port()));
  ring.push_back(std::make_unique<NodeProcess>(ports[2], lone.port()));
  ASSERT_TRUE(wait_until([&] { return lone.successorId() != lone.id(); }, seconds(20)));
  EXPECT_EQ("", ring[0]->request("/findsucc?id=100000").value_or("?"));
  // Each node has gone on with its rounds since: none is stuck behind it.
  for (int port : ports) {
    const uint64_t before = stats_number(port, "maintenance_rounds").value_or(0);
    EXPECT_TRUE(wait_until([&] { return stats_number(port, "maintenance_rounds").value_or(0) >= before + 4; }, seconds(20)))
        << port;
  }
  for (int port : ports) {
    TimedReply r = timed_request(port, "/getpred", seconds(5));
    EXPECT_TRUE(r.reply.has_value()) << port;
    EXPECT_LT(r.elapsed, scaled(milliseconds(1000))) << port;
  }
}

// --- Peers that crash, stall or refuse ------------------------------------

// Five nodes with right pointers, holding key0..key39.
constexpr int kKeys = 40;
Ring loaded_ring(int base) {
  Ring ring = start_ring(free_ports(base, 5));
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(40))) << status_of(ring);
  put_keys(ring, kKeys);
  return ring;
}

std::vector<int> ports_of(const Ring& ring) {
  std::vector<int> ports;
  for (const auto& n : ring) ports.push_back(n->port());
  return ports;
}

// Reads through the ring's nodes with four threads; after a second, takes
// `target` out of the reading, `disrupt`s it for `during`, then `restore`s
// it. The problems the readers saw: none expected but "null" for the keys
// that only `target` holds.
std::string disrupted_reads(const Ring& ring, const NodeProcess& target, const std::function<void()>& disrupt,
                            seconds during, const std::function<void()>& restore) {
  Readers readers(ports_of(ring), kKeys, keys_owned_by(ids_of(ring), target.id(), kKeys));
  readers.start(4);
  EXPECT_TRUE(wait_until([&] { return readers.reads() >= 100; }, seconds(20))) << "the readers did not get going";
  readers.avoid(target.port());
  disrupt();
  std::this_thread::sleep_for(during);
  readers.halt();
  restore();  // a reader may still wait on the target
  readers.stop();
  if (readers.problems().empty()) return "";
  return std::to_string(readers.reads()) + " reads\n" + joined(readers.problems()) + reports_of(ring);
}

TEST(Bounds, CrashUnderLoadLeavesEverySurvivorAnswering) {
  Ring ring = loaded_ring(28100);
  ASSERT_FALSE(testing::Test::HasFailure());
  NodeProcess& victim = *ring[2];
  const auto lost = keys_owned_by(ids_of(ring), victim.id(), kKeys);
  EXPECT_EQ("", disrupted_reads(ring, victim, [&] { victim.stop(SIGKILL); }, seconds(8), [] {}));

  ring.erase(ring.begin() + 2);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  for (int i = 0; i < kKeys; ++i) {
    if (contains(lost, key_name(i))) continue;
    for (const auto& n : ring) EXPECT_EQ("v" + std::to_string(i), n->request("/get?key=" + key_name(i)).value_or("?"));
  }
}

TEST(Bounds, StalledPeerDoesNotHoldTheOthers) {
  Ring ring = loaded_ring(28300);
  ASSERT_FALSE(testing::Test::HasFailure());
  NodeProcess& stalled = *ring[1];
  // Longer than any single wait on a peer and than a whole operation's budget.
  EXPECT_EQ("", disrupted_reads(
                    ring, stalled, [&] { stalled.pause(); }, seconds(9),
                    [&] { kill(stalled.pid(), SIGCONT); }));

  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(40))) << status_of(ring);
  for (int i = 0; i < kKeys; ++i) {
    for (const auto& n : ring) EXPECT_EQ("v" + std::to_string(i), n->request("/get?key=" + key_name(i)).value_or("?"));
  }
}

TEST(Bounds, SlowForwardedRequestsLeaveThreadsForEveryoneElse) {
  auto ports = free_ports(28500, 2);
  Ring ring = start_ring(ports);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  put_keys(ring, kKeys);
  const auto far_keys = keys_owned_by(ids_of(ring), ring[1]->id(), kKeys);
  ASSERT_FALSE(far_keys.empty());

  const uint64_t sentBefore = stats_number(ports[0], "peer_requests_sent").value_or(0);
  ring[1]->pause();
  // Far more gets than the node has server threads, each forwarded to the
  // stalled owner.
  std::vector<std::thread> load;
  std::atomic<int> answered{0};
  for (int i = 0; i < 160; ++i) {
    load.emplace_back([&, i] {
      peer_request(ports[0], "/get?key=" + far_keys[static_cast<std::size_t>(i) % far_keys.size()], seconds(20));
      ++answered;
    });
  }
  // Every thread that may wait on a peer is waiting on the stalled one; or
  // the node gave up on the peer first (a slow start of the load), and the
  // gets went to the copies instead: then no thread waits, which is fine too.
  EXPECT_TRUE(wait_until([&] {
    return stats_number(ports[0], "peer_requests_sent").value_or(0) >= sentBefore + 64 || answered.load() == 160;
  }, scaled(seconds(30))));
  TimedReply probe = timed_request(ports[0], "/getpred", seconds(10));
  for (auto& t : load) t.join();
  kill(ring[1]->pid(), SIGCONT);
  EXPECT_TRUE(probe.reply.has_value());
  EXPECT_LT(probe.elapsed, scaled(milliseconds(1000))) << "/getpred waited behind forwarded requests";
}

TEST(Bounds, ForwardedPutTooLargeForAPeerFailsAtOnce) {
  auto ports = free_ports(28600, 2);
  Ring ring = start_ring(ports);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  const std::string key = keys_owned_by(ids_of(ring), ring[1]->id(), 100).at(0);

  TimedReply r = timed_request(ports[0], "/put", seconds(20), "key=" + key + "&value=" + std::string(9000, 'x'));
  ASSERT_TRUE(r.reply.has_value()) << "the put never returned";
  EXPECT_EQ(0u, r.reply->find("error: ")) << *r.reply;
  EXPECT_LT(r.elapsed, scaled(milliseconds(1000)));
  EXPECT_EQ("null", ring[0]->request("/get?key=" + key).value_or("?"));
  // The owner was not taken for dead.
  EXPECT_EQ(ring[1]->id(), ring[0]->successorId());
  EXPECT_EQ(ring[1]->id(), ring[0]->predecessorId());
  EXPECT_NE(std::string::npos, ring[0]->err().find("8192")) << ring[0]->err();
}

TEST(Bounds, GetNeverAnswersANodeText) {
  auto ports = free_ports(28700, 2);
  Ring ring = start_ring(ports);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  put_keys(ring, 20);
  const auto gone = keys_owned_by(ids_of(ring), ring[1]->id(), 20);
  ASSERT_FALSE(gone.empty());
  ring[1]->stop(SIGKILL);
  for (const auto& key : gone) {
    TimedReply r = timed_request(ports[0], "/get?key=" + key, seconds(20));
    // The survivor holds a copy of every pair of the dead node.
    EXPECT_EQ("v" + key.substr(3), r.reply.value_or("?")) << key;
    EXPECT_LT(r.elapsed, kAnswerBound) << key;
  }
}

// --- Peers of the original protocol -----------------------------------------

// A ring of one node of ours and a stand-in for a peer that knows only the
// original endpoints: forwarded operations reach it in the original forms.
TEST(Compatibility, APeerOfTheOriginalProtocolIsAskedInItsForms) {
  auto ports = free_ports(29100, 2);
  NodeProcess ours(ports[0]);
  const unsigned legacy_id = node_id(ports[1]);
  const std::string ours_text = std::to_string(ours.id()) + "@127.0.0.1:" + std::to_string(ours.port());
  const std::string legacy_text = std::to_string(legacy_id) + "@127.0.0.1:" + std::to_string(ports[1]);
  std::vector<unsigned> ids = {ours.id(), legacy_id};
  // Declared after what its answers read, so its thread ends before they go.
  FakePeer legacy(ports[1]);
  // It answers as the other node of a ring of two would.
  legacy.answer("/getpred", [&](const std::string&) { return ours_text; });
  legacy.answer("/notif", [](const std::string&) { return ""; });
  legacy.answer("/findsucc", [&](const std::string& target) {
    unsigned id = static_cast<unsigned>(std::atoi(target.substr(target.find("id=") + 3).c_str()));
    return owner_of(ids, id) == legacy_id ? legacy_text : ours_text;
  });
  legacy.answer("/put", [](const std::string&) { return ""; });
  legacy.answer("/get", [](const std::string& target) {
    return target.find("key=" + std::string("missing")) != std::string::npos ? "null" : "from-legacy";
  });
  const std::string encoded = NIMBRET::UTILS::url_encode(legacy_text);
  ASSERT_EQ("", ours.request("/setsucc?successor=" + encoded).value_or("?"));
  ASSERT_EQ("", ours.request("/setpred?predecessor=" + encoded).value_or("?"));

  std::string key;
  for (int i = 0; key.empty(); ++i) {
    if (owner_of(ids, getIntSHA1(key_name(i))) == legacy_id) key = key_name(i);
  }
  EXPECT_EQ("", ours.request("/put?key=" + key + "&value=v").value_or("?"));
  EXPECT_EQ("from-legacy", ours.request("/get?key=" + key).value_or("?"));
  std::string missing = "missing";
  while (owner_of(ids, getIntSHA1(missing)) != legacy_id) missing += "x";
  EXPECT_EQ("null", ours.request("/get?key=" + missing).value_or("?"));

  // The peer is asked in the forms of this implementation once (a store or
  // a maintenance request, whichever comes first), then in its own.
  std::vector<std::string> store_ops;
  for (const auto& t : legacy.targets()) {
    for (const char* path : {"/store?", "/put?", "/fetch?", "/get?"}) {
      if (t.rfind(path, 0) == 0) store_ops.push_back(t);
    }
  }
  if (!store_ops.empty() && store_ops[0].rfind("/store?", 0) == 0) store_ops.erase(store_ops.begin());
  ASSERT_EQ(3u, store_ops.size()) << joined(store_ops);
  EXPECT_EQ(0u, store_ops[0].find("/put?")) << store_ops[0];
  EXPECT_NE(std::string::npos, store_ops[0].find("key=" + key + "&")) << store_ops[0];
  EXPECT_EQ(0u, store_ops[1].find("/get?")) << "the peer is remembered: " << store_ops[1];
  EXPECT_EQ(0u, store_ops[2].find("/get?")) << store_ops[2];
  EXPECT_EQ(legacy_id, ours.successorId());
}

// --- Joins ------------------------------------------------------------------

TEST(Joins, ReadsStayRightWhileANodeJoins) {
  auto ports = free_ports(28800, 4);
  Ring ring = start_ring({ports[0], ports[1], ports[2]});
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  const int kJoinKeys = 60;
  put_keys(ring, kJoinKeys);

  // The readers also ask the joining node from its first moment on.
  Readers readers({ports[0], ports[1], ports[2], ports[3]}, kJoinKeys, {});
  readers.start(4);
  ring.push_back(std::make_unique<NodeProcess>(ports[3], ports[0]));
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  // Reads go on a while in the ring that took it (counted, not timed).
  const int readSoFar = readers.reads();
  EXPECT_TRUE(wait_until([&] { return readers.reads() >= readSoFar + 1000; }, seconds(30)));
  readers.stop();
  auto problems = readers.problems();
  // Reads refused before the new node listened are not problems.
  problems.erase(std::remove_if(problems.begin(), problems.end(),
                                [](const std::string& p) { return p.find("no answer") != std::string::npos; }),
                 problems.end());
  EXPECT_TRUE(problems.empty()) << readers.reads() << " reads\n" << joined(problems) << reports_of(ring);

  const auto moved = keys_owned_by(ids_of(ring), ring[3]->id(), kJoinKeys);
  EXPECT_TRUE(wait_until([&] { return ring[3]->storedKeys().size() == moved.size(); }, seconds(10)));
}

TEST(Joins, KeyAtTheNewNodesIdentifierIsHandedOver) {
  auto ports = free_ports(28900, 3);
  const unsigned joiner = node_id(ports[2]);
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    if (getIntSHA1("ak" + std::to_string(i)) == joiner) key = "ak" + std::to_string(i);
  }
  Ring ring = start_ring({ports[0], ports[1]});
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  ASSERT_EQ("", ring[0]->request("/put?key=" + key + "&value=here").value_or("?"));

  ring.push_back(std::make_unique<NodeProcess>(ports[2], ports[0]));
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  EXPECT_TRUE(wait_until([&] { return contains(ring[2]->storedKeys(), key); }, seconds(10)))
      << key << " (identifier " << joiner << ") stayed on its old node";
  for (const auto& n : ring) EXPECT_EQ("here", n->request("/get?key=" + key).value_or("?")) << n->id();
}

// Two free ports on 127.0.0.1 whose node identifiers are equal.
std::pair<int, int> colliding_ports(int base) {
  std::map<unsigned, int> seen;
  for (int port = base; port < base + 2000; ++port) {
    unsigned id = node_id(port);
    if (id >= 512 || !claim_port(port)) continue;
    auto it = seen.find(id);
    if (it != seen.end()) return {it->second, port};
    seen[id] = port;
  }
  throw std::runtime_error("no colliding ports");
}

TEST(Joins, ATakenIdentifierIsRefused) {
  auto [first, second] = colliding_ports(29000);
  const unsigned id = node_id(first);
  NodeProcess owner(first);
  const std::string owner_text = std::to_string(id) + "@127.0.0.1:" + std::to_string(first);

  TempDir dir;
  dir.write("settings.conf", "");
  auto r = run_process({NIMBRET_BINARY, "-a", "127.0.0.1", "-p", std::to_string(second), "-j", "true", "-b",
                        "127.0.0.1", "-d", std::to_string(first)},
                       dir.path(), "", seconds(20));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("identifier " + std::to_string(id))) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("127.0.0.1:" + std::to_string(first))) << r.err;
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  EXPECT_EQ(owner_text, owner.request("/getpred").value_or("?")) << "the ring was changed";
  EXPECT_EQ(owner.id(), owner.successorId());

  // A notification naming another address with the node's own identifier
  // is ignored, and reported once.
  const std::string impostor = std::to_string(id) + "%40127.0.0.1%3A" + std::to_string(second);
  for (int i = 0; i < 3; ++i) EXPECT_EQ("", owner.request("/notif?node=" + impostor).value_or("?"));
  EXPECT_EQ(owner_text, owner.request("/getpred").value_or("?"));
  std::string err = owner.err();
  const std::string mark = "127.0.0.1:" + std::to_string(second);
  EXPECT_NE(std::string::npos, err.find(mark)) << err;
  EXPECT_EQ(err.find(mark), err.rfind(mark)) << "reported more than once:\n" << err;
}

TEST(Joins, IdentifierHelperPrintsWhatANodeWouldUse) {
  auto [first, second] = colliding_ports(29000);
  TempDir dir;
  auto r = run_process({NIMBRET_ID_BINARY, "127.0.0.1", std::to_string(first), std::to_string(second)}, dir.path());
  EXPECT_EQ(0, r.status) << r.err;
  const std::string id = std::to_string(node_id(first));
  EXPECT_NE(std::string::npos, r.out.find("127.0.0.1:" + std::to_string(first) + " " + id)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("127.0.0.1:" + std::to_string(second) + " " + id)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("same identifier")) << r.out;

  auto bad = run_process({NIMBRET_ID_BINARY, "127.0.0.1"}, dir.path());
  EXPECT_NE(0, bad.status);
  EXPECT_NE(std::string::npos, bad.err.find("Usage")) << bad.err;
}

}  // namespace
