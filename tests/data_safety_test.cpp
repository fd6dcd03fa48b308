// Data that stays as written, with real node processes: values come back
// byte for byte, a put that did not happen says so, a full or read-only disk
// loses nothing, a crash mid-write leaves whole values, symbolic links are
// never followed, and files are private whatever the umask.
//
// Full and read-only disks are made in a mount namespace of the node's own
// (a small tmpfs, a read-only bind mount) when the tests run as root, as CI
// does; otherwise a directory without write permission stands in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "nimbret/dht/utils/crypto/sha1.h"
#include "nimbret/utils/utils.h"
#include "support/ring.h"

using namespace nimbret_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }


std::string put_body(const std::string& key, const std::string& value) {
  return "key=" + NIMBRET::UTILS::url_encode(key) + "&value=" + NIMBRET::UTILS::url_encode(value);
}

std::optional<std::string> put(int port, const std::string& key, const std::string& value) {
  return peer_request(port, "/put", seconds(15), put_body(key, value));
}

// A value with every backslash sequence of the old storage escape, and
// every byte from 1 to 255.
std::string awkward_value() {
  std::string v = "C:\\new\\table a\\_b \\\\n\\t\n";
  for (int b = 1; b < 256; ++b) v += static_cast<char>(b);
  return v;
}

// --- Exact values -------------------------------------------------------------

TEST(ExactValues, ComeBackByteForByteThroughTheRingAndAHandOver) {
  auto ports = free_ports(29200, 3);
  Ring ring = start_ring({ports[0], ports[1]});
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  const unsigned joiner = node_id(ports[2]);
  std::vector<unsigned> three = {ring[0]->id(), ring[1]->id(), joiner};
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    if (owner_of(three, getIntSHA1(key_name(i))) == joiner) key = key_name(i);
  }
  const unsigned owner = owner_of(ids_of(ring), getIntSHA1(key));
  NodeProcess& entry = ring[0]->id() == owner ? *ring[1] : *ring[0];  // the put is forwarded
  const std::string value = awkward_value();
  ASSERT_EQ("", put(entry.port(), key, value).value_or("?"));
  for (const auto& n : ring) EXPECT_EQ(value, n->request("/get?key=" + key).value_or("?")) << n->id();

  ring.push_back(std::make_unique<NodeProcess>(ports[2], ports[0]));
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  ASSERT_TRUE(wait_until([&] { return ring[2]->storedKeys().size() == 1; }, seconds(10)));
  EXPECT_EQ(value, read_file(ring[2]->dataDir() + "/" + key));
  for (const auto& n : ring) EXPECT_EQ(value, n->request("/get?key=" + key).value_or("?")) << n->id();
}

TEST(ExactValues, KeysThatNameNoFileAndNulBytesAreRefused) {
  NodeProcess node(free_ports(29300, 1)[0]);
  ASSERT_EQ("", node.request("/put?key=a&value=first").value_or("?"));
  const char* refused[] = {"/put?key=a%00b&value=second", "/put?key=a&value=x%00y", "/put?key=..%2Fx&value=v",
                           "/put?key=a%2Fb&value=v",      "/put?key=..&value=v",      "/put?key=&value=v",
                           "/removekey?key=never-stored"};
  for (const char* target : refused) {
    auto reply = node.request(target);
    ASSERT_TRUE(reply.has_value()) << target;
    EXPECT_TRUE(starts_with(*reply, "error: ")) << target << " answered \"" << *reply << "\"";
  }
  EXPECT_EQ("first", node.request("/get?key=a").value_or("?"));
  EXPECT_EQ("null", node.request("/get?key=a%00b").value_or("?"));
  EXPECT_EQ(std::vector<std::string>{"a"}, node.storedKeys());
}

// --- Disks that refuse ----------------------------------------------------------

TEST(RefusingDisks, ReadOnlyDataIsStillServedAndPutsAreRefused) {
  NodeSetup setup;
  if (can_mount()) setup = mounted("mount --bind save save && mount -o remount,bind,ro save");
  setup.files = {{"save/data/kept", "old value"}};
  NodeProcess node(free_ports(29400, 1)[0], 0, {"-s", "save"}, setup);
  if (!can_mount()) {
    ASSERT_EQ(0, chmod((node.dir() + "/save/data").c_str(), 0500));
    ASSERT_EQ(0, chmod((node.dir() + "/save").c_str(), 0500));
  }
  EXPECT_EQ("old value", node.request("/get?key=kept").value_or("?"));
  auto reply = node.request("/put?key=new&value=v");
  EXPECT_TRUE(starts_with(reply.value_or(""), "error: ")) << reply.value_or("(no reply)");
  reply = node.request("/put?key=kept&value=changed");
  EXPECT_TRUE(starts_with(reply.value_or(""), "error: ")) << reply.value_or("(no reply)");
  EXPECT_EQ("old value", node.request("/get?key=kept").value_or("?"));
  EXPECT_EQ("null", node.request("/get?key=new").value_or("?"));
  EXPECT_NE(std::string::npos, node.err().find("put of new failed")) << node.err();
  if (!can_mount()) chmod((node.dir() + "/save").c_str(), 0700), chmod((node.dir() + "/save/data").c_str(), 0700);
}

TEST(RefusingDisks, AFullDiskRefusesPutsAndKeepsOldValues) {
  if (!can_mount()) GTEST_SKIP() << "a small file system needs root and a mount namespace";
  NodeProcess node(free_ports(29500, 1)[0], 0, {"-s", "save"}, mounted("mkdir -p save && mount -t tmpfs -o size=64k tmpfs save"));
  const std::string value(5028, 'v');
  int stored = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    auto reply = put(node.port(), key_name(i), value);
    ASSERT_TRUE(reply.has_value()) << i;
    if (reply->empty()) {
      ++stored;
      EXPECT_EQ(value, node.request("/get?key=" + key_name(i)).value_or("?")) << i;
    } else {
      ++refused;
      EXPECT_TRUE(starts_with(*reply, "error: ")) << *reply;
      EXPECT_EQ("null", node.request("/get?key=" + key_name(i)).value_or("?")) << i;
    }
  }
  EXPECT_GT(stored, 0);
  EXPECT_GT(refused, 0);
  // Overwriting a stored value with one that does not fit keeps the old one.
  auto reply = put(node.port(), key_name(0), std::string(40000, 'w'));
  EXPECT_TRUE(starts_with(reply.value_or(""), "error: ")) << reply.value_or("(no reply)");
  EXPECT_EQ(value, node.request("/get?key=" + key_name(0)).value_or("?"));
  EXPECT_NE(std::string::npos, node.err().find("no space left")) << node.err();
}

TEST(RefusingDisks, AHandOverToAPeerThatCannotStoreKeepsThePairs) {
  auto ports = free_ports(29600, 2);
  NodeProcess first(ports[0]);
  for (int i = 0; i < 30; ++i) ASSERT_EQ("", first.request("/put?key=" + key_name(i) + "&value=v").value_or("?"));
  auto before = first.storedKeys();
  std::sort(before.begin(), before.end());

  NodeSetup setup;
  if (can_mount()) setup = mounted("mount --bind save save && mount -o remount,bind,ro save");
  setup.files = {{"save/data/seed", "s"}};
  NodeProcess second(ports[1], ports[0], {"-s", "save"}, setup);
  if (!can_mount()) {
    chmod((second.dir() + "/save/data").c_str(), 0500);
    chmod((second.dir() + "/save").c_str(), 0500);
  }
  ASSERT_TRUE(wait_until([&] { return first.predecessorId() == second.id(); }, seconds(20)));
  // Several hand-over walks, each refused: the second node has failed to
  // store its keys three times over.
  uint64_t theirs = 0;
  for (const auto& key : before) theirs += owner_of({first.id(), second.id()}, getIntSHA1(key)) == second.id() ? 1 : 0;
  ASSERT_GT(theirs, 0u);
  EXPECT_TRUE(wait_until([&] { return stats_number(second.port(), "operations_failed").value_or(0) >= 3 * theirs; },
                         scaled(seconds(20))))
      << stats_number(second.port(), "operations_failed").value_or(0) << " failed puts for " << theirs << " keys";
  auto after = first.storedKeys();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after) << "a pair the peer could not store was removed here";
  if (!can_mount()) chmod((second.dir() + "/save").c_str(), 0700), chmod((second.dir() + "/save/data").c_str(), 0700);
}

// --- Crashes, links and modes ---------------------------------------------------

TEST(Files, ACrashWhileWritingLeavesOnlyWholeValues) {
  // Large values, so a good part of each put is spent writing the file.
  const std::size_t kSize = 8 << 20;
  for (int run = 0; run < 2; ++run) {
    NodeProcess node(free_ports(29700 + 10 * run, 1)[0]);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int round = 0; !stop; ++round) {
        const std::string value(kSize, static_cast<char>('a' + round % 26));
        peer_request(node.port(), "/put", seconds(5), put_body(key_name(round % 3), value));
      }
    });
    ASSERT_TRUE(wait_until([&] { return !node.storedKeys().empty(); }, seconds(20)));
    std::this_thread::sleep_for(milliseconds(150 + 100 * run));
    node.stop(SIGKILL);
    stop = true;
    writer.join();
    for (const auto& key : node.storedKeys()) {
      const std::string text = read_file(node.dataDir() + "/" + key);
      EXPECT_EQ(kSize, text.size()) << key << " in run " << run;
      EXPECT_EQ(std::string::npos, text.find_first_not_of(text.substr(0, 1))) << key << " mixes two values";
    }
  }
}

TEST(Files, SymbolicLinksInTheDataDirectoryAreNeverFollowed) {
  NodeProcess node(free_ports(29800, 1)[0]);
  TempDir outside;
  outside.write("secret", "outside the save directory");
  ASSERT_EQ(0, symlink((outside.path() + "/secret").c_str(), (node.dataDir() + "/lnk").c_str()));
  EXPECT_EQ("null", node.request("/get?key=lnk").value_or("?"));
  auto reply = node.request("/put?key=lnk&value=X");
  EXPECT_TRUE(starts_with(reply.value_or(""), "error: ")) << reply.value_or("(no reply)");
  EXPECT_EQ("outside the save directory", read_file(outside.path() + "/secret"));
  EXPECT_EQ(std::string::npos, node.request("/data/lnk").value_or("").find("outside the save"));

  // A data directory that is itself a link is refused at start.
  TempDir dir;
  dir.write("settings.conf", "");
  ASSERT_EQ(0, symlink(outside.path().c_str(), (dir.path() + "/data").c_str()));
  auto r = run_process({NIMBRET_BINARY, "-a", "127.0.0.1", "-p", std::to_string(free_ports(29850, 1)[0])},
                       dir.path(), "", seconds(15));
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("symbolic link")) << r.err;
}

TEST(Files, ArePrivateWhateverTheUmask) {
  auto ports = free_ports(29900, 2);
  struct Case { std::string settings; mode_t dir, file; };
  const Case cases[] = {{"", 0700, 0600}, {"data_group_read = true\n", 0750, 0640}};
  for (std::size_t i = 0; i < 2; ++i) {
    NodeSetup setup;
    setup.umask = 0;
    setup.files = {{"settings.conf", cases[i].settings}};
    NodeProcess node(ports[i], 0, {"-s", "fresh"}, setup);
    ASSERT_EQ("", node.request("/put?key=k&value=v").value_or("?"));
    const std::string save = node.dir() + "/fresh";
    EXPECT_EQ(cases[i].dir, mode_of(save)) << cases[i].settings;
    EXPECT_EQ(cases[i].dir, mode_of(save + "/data")) << cases[i].settings;
    EXPECT_EQ(cases[i].file, mode_of(save + "/data/k")) << cases[i].settings;
  }
}

// --- Copies that meet -------------------------------------------------------------

// Nanoseconds of the real-time clock, as the node versions its pairs.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Versions, AHandedOnCopyReplacesOnlyAnOlderPair) {
  NodeProcess node(free_ports(29900, 1)[0]);
  ASSERT_EQ("", node.request("/put?key=k&value=written").value_or("?"));
  const long long second = 1000000000LL;
  struct Case {
    long long version;
    const char* value;
    const char* reply;
    const char* kept;
  } cases[] = {
      {now_ns() - 3600 * second, "older", "+", "written"},  // a stale copy of a hand-over
      {now_ns() + 40 * second, "newer", "+", "newer"},       // a copy newer than what is here
      {now_ns() + 20 * second, "between", "+", "newer"},
      // From further ahead than the clocks of a ring may differ (60 s).
      {now_ns() + 3600 * second, "future", "!the copy's version lies 3599 s ahead", "newer"},
  };
  for (const auto& c : cases) {
    const std::string target = "/store?key=k&value=" + std::string(c.value) + "&version=" + std::to_string(c.version);
    EXPECT_EQ(0u, node.request(target).value_or("?").find(c.reply)) << c.value;
    EXPECT_EQ(c.kept, node.request("/get?key=k").value_or("?")) << c.value;
  }
  // A new write is newer than any copy, even one from a clock ahead of ours.
  ASSERT_EQ("", node.request("/put?key=k&value=latest").value_or("?"));
  EXPECT_EQ("latest", node.request("/get?key=k").value_or("?"));
}

TEST(Churn, WritesMadeWhileANodeWasDownReachItWhenItComesBack) {
  auto ports = free_ports(29950, 3);
  Ring ring = start_ring(ports);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  NodeProcess& victim = *ring[1];
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < 30; ++i) {
    if (owner_of(ids_of(ring), getIntSHA1(key_name(i))) == victim.id()) keys.push_back(key_name(i));
  }
  ASSERT_EQ("", put(ring[0]->port(), keys[0], "before").value_or("?"));

  victim.stop(SIGKILL);
  // Whatever the others answer while it is down, an acknowledged value must
  // be the one read after it came back.
  std::vector<std::string> acknowledged;
  for (const auto& key : keys) {
    NodeProcess& entry = acknowledged.size() % 2 == 0 ? *ring[0] : *ring[2];
    if (put(entry.port(), key, "while-down").value_or("?").empty()) acknowledged.push_back(key);
  }
  ASSERT_FALSE(acknowledged.empty()) << "no put was acknowledged while a node was down";
  victim.restart();
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  for (const auto& key : acknowledged) {
    for (const auto& n : ring) {
      EXPECT_TRUE(wait_until([&] { return n->request("/get?key=" + key).value_or("") == "while-down"; }, seconds(10)))
          << key << " via " << n->id() << ": " << n->request("/get?key=" + key).value_or("(no answer)");
    }
  }
}

}  // namespace
