// The last acknowledged write wins, with real node processes: a write that
// comes after its sender gave up is not carried out, versions are bounded
// and recorded with the values, copies that go missing come back, a put or
// remove says what it did, removals stay removed, and neither a restored
// backup nor a crash right after a join undoes an acknowledged write.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nimbret/dht/utils/crypto/sha1.h"
#include "support/ring.h"

using namespace nimbret_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The node of `ring` that holds `key`.
NodeProcess& holder_of(Ring& ring, const std::string& key) {
  const unsigned owner = owner_of(ids_of(ring), getIntSHA1(key));
  for (auto& n : ring) {
    if (n->id() == owner) return *n;
  }
  throw std::runtime_error("no owner");
}

// A key held by `node` in `ring`, from key_name(start) on.
std::string key_held_by(Ring& ring, const NodeProcess& node, int start = 0) {
  for (int i = start;; ++i) {
    if (&holder_of(ring, key_name(i)) == &node) return key_name(i);
  }
}

std::string fetch(const NodeProcess& n, const std::string& key) { return n.request("/fetch?key=" + key).value_or("(none)"); }

// What each node of `ring` holds of `key` (its pair or copy, with the
// version), for a failure's message.
std::string newest_everywhere(Ring& ring, const std::string& key) {
  std::string text;
  for (const auto& n : ring) {
    text += std::to_string(n->id()) + ": " + n->request("/getcopy?key=" + key).value_or("(no answer)") + "\n";
  }
  return text;
}

// Whether every node of `ring` but `except` reads `value` for `key`.
bool everyone_reads(Ring& ring, const std::string& key, const std::string& value, const NodeProcess* except = nullptr) {
  for (const auto& n : ring) {
    if (n.get() != except && n->running() && fetch(*n, key) != "=" + value) return false;
  }
  return true;
}

// Copies the ring's nodes keep, summed from /stats.
uint64_t copies_in(Ring& ring) {
  uint64_t sum = 0;
  for (const auto& n : ring) sum += stats_number(n->port(), "replicas").value_or(0);
  return sum;
}

Ring settled_ring(int base, std::size_t count) {
  Ring ring = start_ring(free_ports(base, count));
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20)))) << status_of(ring);
  return ring;
}

// Case 1: the node that holds a key is stopped; a put through another node
// waits in its socket and is answered elsewhere; a newer put follows. When
// the node runs again, the old put must not be carried out over the new one.
TEST(WriteOrder, AStoppedNodeDoesNotCarryOutAPutItsSenderGaveUpOn) {
  Ring ring = settled_ring(27800, 3);
  NodeProcess& stopped = *ring[2];
  const std::string key = key_held_by(ring, stopped);
  NodeProcess& entry = *ring[0];
  ASSERT_TRUE(starts_with(entry.request("/store?key=" + key + "&value=first").value_or("?"), "+"));
  const auto stoppedAt = std::chrono::steady_clock::now();
  stopped.pause();
  const std::string old = entry.request("/store?key=" + key + "&value=OLD").value_or("(none)");
  const std::string fresh = entry.request("/store?key=" + key + "&value=NEW").value_or("(none)");
  ASSERT_TRUE(starts_with(fresh, "+") || starts_with(fresh, "*")) << fresh << " (the old put: " << old << ")";
  // The stop lasts well past the 6 s an operation may take.
  std::this_thread::sleep_until(stoppedAt + seconds(8));
  stopped.resume();
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20))))
      << status_of(ring) << "the stopped node's errors:\n"
      << stopped.err();
  // From then on every node reads the new value, and keeps reading it.
  const auto until = std::chrono::steady_clock::now() + seconds(5);
  int reads = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& n : ring) {
      ASSERT_EQ("=NEW", fetch(*n, key)) << "through " << n->id() << " after " << reads << " reads\n"
                                        << newest_everywhere(ring, key);
      ++reads;
    }
  }
  EXPECT_NE(std::string::npos, stopped.err().find("did not run for")) << stopped.err();
}

// Cases 2 and 3: versions from beyond the clocks of the ring (the 64-bit
// limit, the year 2100) are refused and freeze nothing.
TEST(WriteOrder, VersionsFromFarAheadAreRefusedAndFreezeNothing) {
  Ring ring = settled_ring(27900, 3);
  const std::string key = "frozen";
  NodeProcess& owner = holder_of(ring, key);
  for (const char* version : {"9223372036854775807", "9223372036854775800", "4102444800000000000"}) {
    const std::string reply = ring[0]->request("/store?key=" + key + "&value=evil&version=" + version).value_or("?");
    EXPECT_TRUE(starts_with(reply, "!")) << version << ": " << reply;
    EXPECT_NE(std::string::npos, reply.find("max_clock_skew")) << reply;
  }
  for (const auto& n : ring) {
    const std::string reply = n->request("/replica?key=" + key + "&value=evil&version=4102444800000000000").value_or("?");
    EXPECT_TRUE(starts_with(reply, "!")) << reply;
  }
  for (int i = 0; i < 9; ++i) {
    const std::string value = "v" + std::to_string(i);
    ASSERT_EQ("+", ring[static_cast<std::size_t>(i) % 3]->request("/store?key=" + key + "&value=" + value).value_or("?"));
    ASSERT_TRUE(everyone_reads(ring, key, value)) << value;
  }
  // Every copy holds the last value: the survivors of its holder read it.
  owner.stop(SIGKILL);
  EXPECT_TRUE(wait_until([&] { return everyone_reads(ring, key, "v8", &owner); }, scaled(seconds(10))));
}

// Case 4: copies removed behind the nodes' backs come back within two
// periods of the comparison of copies, and a crash then loses nothing.
TEST(WriteOrder, CopiesThatVanishAreMadeAgain) {
  Ring ring = settled_ring(28000, 3);
  const int kKeys = 20;
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ("+", ring[0]->request("/store?key=" + key_name(i) + "&value=v").value_or("?"));
  ASSERT_TRUE(wait_until([&] { return copies_in(ring) == 2u * kKeys; }, scaled(seconds(10)))) << copies_in(ring);
  for (const auto& n : ring) {
    for (int i = 0; i < kKeys; ++i) ASSERT_EQ("+", n->request("/unreplica?key=" + key_name(i)).value_or("?"));
  }
  // A comparison round may already mend a few between the last removal and
  // this count; one round cannot mend them all.
  ASSERT_LT(copies_in(ring), 2u * kKeys);
  EXPECT_TRUE(wait_until([&] { return copies_in(ring) == 2u * kKeys; }, scaled(seconds(20)))) << copies_in(ring);
  NodeProcess& most = *std::max_element(ring.begin(), ring.end(), [](const auto& a, const auto& b) {
    return a->storedKeys().size() < b->storedKeys().size();
  })->get();
  most.stop(SIGKILL);
  EXPECT_TRUE(wait_until([&] {
    for (int i = 0; i < kKeys; ++i) {
      if (!everyone_reads(ring, key_name(i), "v", &most)) return false;
    }
    return true;
  }, scaled(seconds(10))));
}

// Removals stay removed: a copy that missed the removal (its node was
// down) cannot bring the key back, even when that node takes the range.
TEST(WriteOrder, ACopyThatMissedARemovalCannotBringTheKeyBack) {
  Ring ring = settled_ring(28100, 3);
  // The holder that goes down and comes back must not be the first node,
  // which starts without joining anyone.
  NodeProcess& chosen = ring[1]->successorId() != ring[0]->id() ? *ring[1] : *ring[2];
  const std::string key = key_held_by(ring, chosen);
  NodeProcess& owner = holder_of(ring, key);
  ASSERT_EQ("+", ring[0]->request("/store?key=" + key + "&value=kept").value_or("?"));
  ASSERT_TRUE(wait_until([&] { return copies_in(ring) == 2; }, scaled(seconds(10))));
  // The holder of a copy that takes the range when the owner is gone (its
  // successor) is down while the key is removed, and comes back with its
  // disk.
  NodeProcess* holder = nullptr;
  for (auto& n : ring) {
    if (n->id() == owner.successorId()) holder = n.get();
  }
  ASSERT_NE(nullptr, holder);
  holder->stop(SIGKILL);
  const std::string removed = owner.request("/erase?key=" + key).value_or("?");
  ASSERT_TRUE(starts_with(removed, "+") || starts_with(removed, "*")) << removed;
  EXPECT_EQ("-", fetch(owner, key));
  holder->restart();
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20)))) << status_of(ring);
  // The owner crashes: the survivors take its range with the tombstone.
  owner.stop(SIGKILL);
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20))));
  const auto until = std::chrono::steady_clock::now() + scaled(seconds(12));
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& n : ring) {
      if (!n->running()) continue;
      ASSERT_EQ("-", fetch(*n, key)) << "through " << n->id();
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
}

// Case 5: on a node whose disk is full, a put it could not store is "!"
// and reads as absent everywhere; one stored with a copy missing is "*"
// and reads back.
TEST(WriteOrder, ARefusedPutIsNotStoredAndAPartialOneSaysSo) {
  if (!can_mount()) GTEST_SKIP() << "a small file system needs root and a mount namespace";
  const std::vector<int> ports = free_ports(28200, 3);
  Ring ring;
  ring.push_back(std::make_unique<NodeProcess>(ports[0]));
  ring.push_back(std::make_unique<NodeProcess>(ports[1], ports[0]));
  ring.push_back(std::make_unique<NodeProcess>(ports[2], ports[0], std::vector<std::string>{"-s", "save"},
                                               mounted("mkdir -p save && mount -t tmpfs -o size=256k tmpfs save")));
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20)))) << status_of(ring);
  // Every node knows both others as holders of its copies: a put made
  // before that is "+" with the copies the node knows of, and its copy on
  // the full node is only tried later, by the ring's repair.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& n : ring) {
      const std::string list = n->request("/getsucclist").value_or("");
      for (const auto& m : ring) {
        if (m != n && list.find(":" + std::to_string(m->port()) + "\n") == std::string::npos) return false;
      }
    }
    return true;
  }, scaled(seconds(20)))) << status_of(ring);
  const std::string value(4096, 'v');
  int done = 0, partial = 0, refused = 0;
  std::vector<std::string> replies;
  for (int i = 0; i < 120; ++i) {
    const std::string reply =
        peer_request(ring[i % 2]->port(), "/store", seconds(15), "key=" + key_name(i) + "&value=" + value).value_or("?");
    replies.push_back(reply);
    const std::string read = fetch(*ring[(i + 1) % 3], key_name(i));
    if (reply == "+") {
      ++done;
      EXPECT_EQ("=" + value, read) << key_name(i);
    } else if (starts_with(reply, "*")) {
      ++partial;
      EXPECT_EQ("=" + value, read) << key_name(i) << ": " << reply;
      EXPECT_NE(std::string::npos, reply.find(" of 3: the copy on 127.0.0.1:" + std::to_string(ports[2]))) << reply;
    } else {
      ++refused;
      EXPECT_TRUE(starts_with(reply, "!")) << reply;
      for (const auto& n : ring) EXPECT_EQ("-", fetch(*n, key_name(i))) << key_name(i) << ": " << reply;
    }
  }
  EXPECT_GT(done, 0);
  EXPECT_GT(partial, 0) << "copies refused by the full disk";
  EXPECT_GT(refused, 0) << "pairs the full disk holds";
  // Each pair stored with a copy missing counts on its node until the copy
  // is made, which the full disk never lets happen.
  uint64_t lacking = 0;
  for (const auto& n : ring) lacking += stats_number(n->port(), "under_replicated").value_or(0);
  EXPECT_EQ(static_cast<uint64_t>(partial), lacking);
  // On a mismatch: the pairs answered "+" that lack a copy somewhere.
  for (int i = 0; static_cast<uint64_t>(partial) != lacking && i < 120; ++i) {
    if (replies[static_cast<std::size_t>(i)] != "+") continue;
    for (const auto& n : ring) {
      if (n->request("/getcopy?key=" + key_name(i)).value_or("-") == "-") ADD_FAILURE() << key_name(i) << " is not on " << n->id();
    }
  }
}

// Case 6: a node's directory backed up, a newer put acknowledged, the node
// killed and its backup restored (cp -r resets times and drops attributes,
// cp -a keeps them), after a short or a long time down: the newer value
// stays everywhere.
TEST(WriteOrder, ARestoredBackupUndoesNothing) {
  struct Case {
    const char* copy;
    milliseconds down;
  };
  const Case cases[] = {{"cp -r", milliseconds(200)}, {"cp -a", milliseconds(200)}, {"cp -r", seconds(6)}};
  int base = 28300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.copy) + ", down " + std::to_string(c.down.count()) + " ms");
    Ring ring = settled_ring(base, 3);
    base += 40;
    NodeProcess& node = *ring[1];
    std::vector<std::string> keys;
    for (int i = 0; keys.size() < 5; ++i) {
      if (&holder_of(ring, key_name(i)) == &node) keys.push_back(key_name(i));
    }
    for (const auto& k : keys) ASSERT_EQ("+", ring[0]->request("/store?key=" + k + "&value=old").value_or("?"));
    const std::string backup = node.dir() + ".backup";
    ASSERT_EQ(0, std::system((std::string(c.copy) + " " + node.dir() + " " + backup).c_str()));
    for (const auto& k : keys) ASSERT_EQ("+", ring[2]->request("/store?key=" + k + "&value=new").value_or("?"));
    node.stop(SIGKILL);
    // Restored with the same tool (cp -r gives the files the time of the
    // restore, after the newer put).
    ASSERT_EQ(0, std::system(("rm -rf " + node.dir() + " && " + c.copy + " " + backup + " " + node.dir() + " && rm -rf " +
                              backup).c_str()));
    std::this_thread::sleep_for(c.down);
    node.restart();
    // From the moment it answers, no node reads the old value.
    const auto until = std::chrono::steady_clock::now() + seconds(4);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& k : keys) {
        for (const auto& n : ring) {
          ASSERT_EQ("=new", fetch(*n, k)) << k << " through " << n->id() << "; the restored node's log:\n" << node.err();
        }
      }
    }
  }
}

// Case 7: puts acknowledged as soon as a ring of five has formed; the node
// holding the most pairs crashes; every pair reads through every survivor.
TEST(WriteOrder, APutRightAfterTheRingFormsSurvivesACrash) {
  const std::vector<int> ports = free_ports(28500, 5);
  Ring ring;
  for (int p : ports) ring.push_back(std::make_unique<NodeProcess>(p, ring.empty() ? 0 : ports[0]));
  // The puts begin the moment the pointers are right (polled without a
  // pause), while the nodes' successor lists may still lag behind.
  const auto limit = std::chrono::steady_clock::now() + scaled(seconds(20));
  while (!ring_is_correct(ring)) ASSERT_LT(std::chrono::steady_clock::now(), limit) << status_of(ring);
  std::mt19937 random(7);
  std::vector<std::string> acknowledged;
  for (int i = 0; i < 30; ++i) {
    const std::string reply =
        ring[random() % ring.size()]->request("/store?key=" + key_name(i) + "&value=v" + std::to_string(i)).value_or("?");
    if (reply == "+") acknowledged.push_back(key_name(i));
  }
  ASSERT_GE(acknowledged.size(), 25u);
  NodeProcess& most = *std::max_element(ring.begin(), ring.end(), [](const auto& a, const auto& b) {
    return a->storedKeys().size() < b->storedKeys().size();
  })->get();
  most.stop(SIGKILL);
  EXPECT_TRUE(wait_until([&] {
    for (const auto& k : acknowledged) {
      if (!everyone_reads(ring, k, "v" + k.substr(3), &most)) return false;
    }
    return true;
  }, scaled(seconds(10))));
}

}  // namespace
