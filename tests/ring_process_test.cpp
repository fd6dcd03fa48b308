// Real node processes on 127.0.0.1: a lone node's endpoints, rings forming,
// keys stored on the responsible node and surviving joins, leaves and crashes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "support/ring.h"

using namespace nimbret_test;
using std::chrono::seconds;

namespace {

// Each target goes to one node and its reply must match exactly, in order, so later cases read
// what earlier puts stored. After that, the node's disk must hold only "pct", and SIGTERM must end
// the node with status 0 and the leaving message.
TEST(LoneNode, AnswersEveryEndpoint) {
  auto ports = free_ports(26000, 1);
  NodeProcess node(ports[0]);
  const std::string self = std::to_string(node.id()) + "@127.0.0.1:" + std::to_string(node.port());

  struct Case { std::string target, reply; };
  const Case cases[] = {
      {"/getpred", self},
      {"/findsucc?id=7", self},
      {"/findsucc?id=x", ""},  // an identifier that cannot exist: refused at once
      {"/put?key=k1&value=a\\_b", ""},
      {"/get?key=k1", "a\\_b"},  // stored exactly as put
      {"/get?KEY=k1", "a\\_b"},
      {"/get?key=missing", "null"},
      {"/put?key=pct&value=%2541+x", ""},
      {"/get?key=pct", "%41 x"},
      {"/hash?key=abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"/join", ""},
      {"/shutdown", ""},
      {"/notif?node=" + std::to_string(node.id()) + "%40127.0.0.1%3A" + std::to_string(node.port()), ""},
      {"/put?key=..&value=x", "error: the key cannot name a file"},
      {"/get?key=..", "null"},
      {"/put?key=a%2Fb&value=x", "error: the key cannot name a file"},
      {"/get?key=a%2Fb", "null"},
      {"/put?key=" + std::string(300, 'k') + "&value=x", "error: the key cannot name a file"},
      {"/removekey?key=k1", ""},
      {"/get?key=k1", "null"},
      // Missing arguments: an empty reply and no call on the node.
      {"/findsucc", ""},
      {"/put?key=only", ""},
      {"/get", ""},
      {"/setsucc", ""},
  };
  // ASSERT stops the loop at the first target with no reply, because the later cases depend on the
  // earlier ones having been answered.
  for (const auto& c : cases) {
    auto reply = node.request(c.target);
    ASSERT_TRUE(reply.has_value()) << c.target;
    EXPECT_EQ(c.reply, *reply) << c.target;
  }
  // Only "pct" is left: k1 was removed by /removekey, and the "..", "a/b" and 300-character keys
  // were refused. Sorting makes the comparison independent of the order in which files are listed.
  std::vector<std::string> keys = node.storedKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ((std::vector<std::string>{"pct"}), keys);
  // stop returns the exit status, and 0 here means the node left cleanly after SIGTERM.
  EXPECT_EQ(0, node.stop(SIGTERM));
  EXPECT_NE(std::string::npos, node.out().find("Leaving network...\nGoodbye!\n")) << node.out();
}

TEST(LoneNode, StartUpOutputAndPortInUse) {
  auto ports = free_ports(26100, 1);
  NodeProcess node(ports[0]);
  const std::string rule(51, '-');
  // The server answers a moment before the banner is printed.
  wait_until([&] { return node.out().find("Data directory") != std::string::npos; }, seconds(10));
  std::string out = node.out();
  // A find result of 0 means the output starts with this text, so nothing may be printed before
  // it.
  EXPECT_EQ(0u, out.find("\n./data\n" + rule + "\nServer is running on http://")) << out;
  EXPECT_NE(std::string::npos, out.find(":" + std::to_string(node.port()) + "\nData directory: .\n" + rule + "\n"));

  TempDir other;
  other.write("settings.conf", "");
  // A second process is started on the port that is already taken, from a separate directory with
  // an empty settings.conf. Its exit status is 255 because exit(-1) keeps only the low 8 bits.
  auto r = run_process({NIMBRET_BINARY, "-a", "127.0.0.1", "-p", std::to_string(node.port())}, other.path());
  EXPECT_EQ(255, r.status);
  EXPECT_NE(std::string::npos, r.out.find("mongoose.cpp:3754 => exit(-1)\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Server is running")) << "no banner before the exit";
  EXPECT_NE(std::string::npos, r.err.find("cannot bind to " + std::to_string(node.port()) + "\n")) << r.err;
  // One line says what a port in use means and which ports stay free.
  EXPECT_NE(std::string::npos, r.err.find("nimbret-dht: port " + std::to_string(node.port()) + " on 127.0.0.1 is in use")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("start the node on a port below ")) << r.err;
}

// The local address of the socket listening on `port`, as /proc/net/tcp
// writes it (hexadecimal, "0100007F" for 127.0.0.1), or "" when none.
std::string listening_address(int port) {
  // Eight bytes hold up to four hexadecimal digits and the terminator. For example, port 26150
  // becomes "6626", uppercase as in /proc/net/tcp.
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    // The columns are the slot, the local address, the remote address and the state. The state 0A
    // marks a listening socket.
    fields >> slot >> local >> remote >> state;
    // The local address looks like "0100007F:6626". The last four characters are compared with the
    // port, and the part before the colon is returned.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == portHex) return local.substr(0, local.find(':'));
  }
  return "";
}

TEST(LoneNode, ListensOnItsOwnAddressUnlessToldOtherwise) {
  auto ports = free_ports(26150, 3);
  NodeProcess loopback(ports[0]);
  EXPECT_EQ("0100007F", listening_address(ports[0]));
  NodeProcess byName(ports[1], 0, {"-a", "localhost"});
  EXPECT_EQ("0100007F", listening_address(ports[1])) << "localhost resolves to 127.0.0.1";
  NodeProcess everywhere(ports[2], 0, {}, NodeSetup{{}, {}, -1, {{"settings.conf", "listen_addr = 0.0.0.0\n"}}});
  EXPECT_EQ("00000000", listening_address(ports[2]));

  TempDir other;
  other.write("settings.conf", "listen_addr = no-such-host.invalid\n");
  auto r = run_process({NIMBRET_BINARY, "-a", "127.0.0.1", "-p", std::to_string(ports[0] + 1000)}, other.path());
  EXPECT_EQ(255, r.status);
  EXPECT_NE(std::string::npos, r.err.find("nimbret-dht: cannot listen on no-such-host.invalid:")) << r.err;
}

// Two nodes must form a ring within 20 seconds. Three more then join through the first node, and
// all five must be correct within 30 seconds.
TEST(Ring, TwoAndFiveNodesFormACorrectRing) {
  auto ports = free_ports(26200, 5);
  Ring ring;
  ring.push_back(std::make_unique<NodeProcess>(ports[0]));
  ring.push_back(std::make_unique<NodeProcess>(ports[1], ports[0]));
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(20))) << status_of(ring);
  EXPECT_NE(std::string::npos, ring[1]->out().find("Joining chord at 127.0.0.1 on port " + std::to_string(ports[0]) + "..."));

  for (std::size_t i = 2; i < ports.size(); ++i) ring.push_back(std::make_unique<NodeProcess>(ports[i], ports[0]));
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
}

TEST(Ring, KeysLiveOnTheResponsibleNodeAndMoveOnJoinLeaveAndCrash) {
  auto ports = free_ports(26400, 4);
  Ring ring = start_ring({ports[0], ports[1], ports[2]});
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);

  // Puts go to the three nodes in turn, so most of them arrive at a node that does not own the
  // key.
  const int kKeys = 24;
  for (int i = 0; i < kKeys; ++i) {
    auto reply = ring[static_cast<std::size_t>(i) % ring.size()]->request("/put?key=" + key_name(i) + "&value=v" + std::to_string(i));
    ASSERT_TRUE(reply && reply->empty()) << i;
  }
  // Every node must return every value. Only the node that owner_of picks from the current ids may
  // hold the key on disk, and every other node must not.
  auto check = [&](const char* stage) {
    std::vector<unsigned> ids;
    for (const auto& n : ring) ids.push_back(n->id());
    for (int i = 0; i < kKeys; ++i) {
      for (const auto& n : ring) {
        auto value = n->request("/get?key=" + key_name(i));
        ASSERT_TRUE(value.has_value()) << stage;
        EXPECT_EQ("v" + std::to_string(i), *value) << stage << " " << key_name(i) << " via " << n->id();
      }
      unsigned owner = owner_of(ids, getIntSHA1(key_name(i)));
      for (const auto& n : ring) {
        auto keys = n->storedKeys();
        bool has = std::find(keys.begin(), keys.end(), key_name(i)) != keys.end();
        EXPECT_EQ(n->id() == owner, has) << stage << " " << key_name(i) << " on " << n->id();
      }
    }
  };
  check("three nodes");

  // A joining node takes over the keys it is now responsible for.
  ring.push_back(std::make_unique<NodeProcess>(ports[3], ports[0]));
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  // This is the disk half of check, returning a bool so that it can be polled. The key transfer
  // may finish after the ring pointers are already correct.
  auto handed_over = [&] {
    std::vector<unsigned> ids;
    for (const auto& n : ring) ids.push_back(n->id());
    for (int i = 0; i < kKeys; ++i) {
      unsigned owner = owner_of(ids, getIntSHA1(key_name(i)));
      for (const auto& n : ring) {
        auto keys = n->storedKeys();
        if ((n->id() == owner) != (std::find(keys.begin(), keys.end(), key_name(i)) != keys.end())) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(wait_until(handed_over, seconds(10)));
  check("after a join");

  // A node that leaves by SIGTERM hands everything to its successor.
  EXPECT_EQ(0, ring[1]->stop(SIGTERM));
  EXPECT_TRUE(ring[1]->storedKeys().empty());
  ring.erase(ring.begin() + 1);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  check("after a leave");

  // After a crash the others re-form the ring and keep what they held.
  std::map<std::string, std::string> survivors;
  // The keys on the node about to be killed are recorded first, because SIGKILL loses them. Only
  // the other keys are checked, and value_or("?") turns a missing reply into a mismatch.
  auto crashed_keys = ring[2]->storedKeys();
  ring[2]->stop(SIGKILL);
  ring.erase(ring.begin() + 2);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  for (int i = 0; i < kKeys; ++i) {
    if (std::find(crashed_keys.begin(), crashed_keys.end(), key_name(i)) != crashed_keys.end()) continue;
    for (const auto& n : ring) EXPECT_EQ("v" + std::to_string(i), n->request("/get?key=" + key_name(i)).value_or("?"));
  }
}

}  // namespace

namespace {

// The key among key0, key1, ... that the node `owner` of this ring holds.
std::string key_owned_by(const std::vector<unsigned>& ids, unsigned owner) {
  // The loop has no bound and ends only when some key hashes into the arc that owner is
  // responsible for.
  for (int i = 0;; ++i) {
    if (owner_of(ids, getIntSHA1(key_name(i))) == owner) return key_name(i);
  }
}

// A 3000-space value is sent as a form body of 3000 "%20" escapes, which is too long for a peer's
// request limit. When the node leaves, it must keep that pair on disk and log that it cannot hand
// it over. key1000 must still move to the other node.
TEST(DataSafety, LeavingKeepsPairsThatCannotReachAnotherStore) {
  auto ports = free_ports(26800, 3);
  Ring ring = start_ring({ports[0], ports[1]});
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  std::vector<unsigned> ids = {ring[0]->id(), ring[1]->id()};

  // A value too long for a peer's request limit arrives in a form body.
  const std::string big_key = key_owned_by(ids, ring[0]->id());
  const std::string big(3000, ' ');
  std::string body = "key=" + big_key + "&value=";
  for (int i = 0; i < 3000; ++i) body += "%20";
  ASSERT_EQ("", peer_request(ring[0]->port(), "/put", seconds(15), body).value_or("?"));
  ASSERT_EQ(big, ring[0]->request("/get?key=" + big_key).value_or("?"));
  // key_name(1000) is not picked by owner. It only has to reach ring[1] after ring[0] leaves.
  const std::string small_key = key_name(1000);
  ASSERT_EQ("", ring[0]->request("/put?key=" + small_key + "&value=s").value_or("?"));

  EXPECT_EQ(0, ring[0]->stop(SIGTERM));
  auto left = ring[0]->storedKeys();
  EXPECT_NE(left.end(), std::find(left.begin(), left.end(), big_key)) << "the long pair stays on disk";
  EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), small_key)) << "everything else moved on";
  EXPECT_EQ("s", ring[1]->request("/get?key=" + small_key).value_or("?"));
  EXPECT_NE(std::string::npos, ring[0]->err().find("cannot hand over " + big_key)) << ring[0]->err();
}

// The successor is killed first, so a leave by SIGTERM has nowhere to send pairs. The node gets 60
// seconds and must keep exactly the keys it had.
TEST(DataSafety, LeavingAfterTheSuccessorDiedKeepsEveryPair) {
  auto ports = free_ports(26900, 2);
  Ring ring = start_ring({ports[0], ports[1]});
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ring[0]->request("/put?key=" + key_name(i) + "&value=v").has_value());
  auto before = ring[0]->storedKeys();
  std::sort(before.begin(), before.end());
  // A non-empty store is needed, because an empty one would make the before and after comparison
  // pass trivially.
  ASSERT_FALSE(before.empty());

  ring[1]->stop(SIGKILL);
  EXPECT_EQ(0, ring[0]->stop(SIGTERM, seconds(60)));
  auto after = ring[0]->storedKeys();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after) << "no pair may be removed when it reached no other store";
}

}  // namespace
