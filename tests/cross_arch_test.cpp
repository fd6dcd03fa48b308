// Nodes built for aarch64, run under qemu-user, in one ring with a node of
// this build: identifiers, routing, storage and the hand-over on a leave must
// not depend on the architecture. Needs NIMBRET_ARM64_BUILD (a build
// directory of the aarch64 cross build, see scripts/cross_arm64.sh); skipped
// without it unless NIMBRET_REQUIRE_ARM64=1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "nimbret/dht/utils/crypto/sha1.h"
#include "support/ring.h"

using namespace nimbret_test;
using std::chrono::seconds;

namespace {

struct CrossBuild {
  std::string dir;       // the aarch64 build directory
  std::string emulator;  // absolute path of qemu-aarch64
};

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The cross build, or a skip (a failure when it is required).
bool find_cross_build(CrossBuild& build) {
  build.dir = env_or("NIMBRET_ARM64_BUILD", "");
  build.emulator = env_or("NIMBRET_ARM64_EMULATOR", "/usr/bin/qemu-aarch64");
  return !build.dir.empty() && access((build.dir + "/nimbret-dht").c_str(), X_OK) == 0 &&
         access(build.emulator.c_str(), X_OK) == 0;
}

#define REQUIRE_CROSS_BUILD(build)                                                        \
  CrossBuild build;                                                                       \
  if (!find_cross_build(build)) {                                                         \
    if (env_or("NIMBRET_REQUIRE_ARM64", "") == "1") {                                     \
      FAIL() << "no aarch64 build or emulator (NIMBRET_ARM64_BUILD, qemu-aarch64)";       \
    }                                                                                     \
    GTEST_SKIP() << "no aarch64 build (set NIMBRET_ARM64_BUILD, see scripts/cross_arm64.sh)"; \
  }

TEST(CrossArchitecture, NodeIdentifiersAreTheSameForEveryPort) {
  REQUIRE_CROSS_BUILD(build);
  TempDir dir;
  for (const std::string address : {"127.0.0.1", "192.168.1.10"}) {
    std::vector<std::string> native = {NIMBRET_ID_BINARY, address};
    std::vector<std::string> emulated = {build.emulator, build.dir + "/nimbret-id", address};
    for (int port = 1; port <= 65535; ++port) {
      native.push_back(std::to_string(port));
      emulated.push_back(std::to_string(port));
    }
    auto here = run_process(native, dir.path(), "", seconds(60));
    auto there = run_process(emulated, dir.path(), "", seconds(120));
    ASSERT_EQ(0, here.status) << here.err;
    ASSERT_EQ(0, there.status) << there.err;
    EXPECT_GT(here.out.size(), 65535u * 10);
    EXPECT_TRUE(here.out == there.out) << "aarch64 identifiers differ for " << address;
  }
}

TEST(CrossArchitecture, EmulatedNodesShareARingWithANativeNode) {
  REQUIRE_CROSS_BUILD(build);
  auto ports = free_ports(33500, 4);
  NodeSetup emulated;
  emulated.wrapper = {build.emulator};
  emulated.binary = build.dir + "/nimbret-dht";

  Ring ring;
  ring.push_back(std::make_unique<NodeProcess>(ports[0]));
  for (std::size_t i = 1; i < ports.size(); ++i) {
    ring.push_back(std::make_unique<NodeProcess>(ports[i], ports[0], std::vector<std::string>{}, emulated));
  }
  NodeProcess& native = *ring[0];
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(60))) << status_of(ring);

  // Puts through the native node, gets through each emulated one.
  const int kPairs = 40;
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_EQ("", native.request("/put?key=" + key_name(i) + "&value=v" + std::to_string(i)).value_or("?"))
        << key_name(i);
  }
  for (std::size_t n = 1; n < ring.size(); ++n) {
    for (int i = 0; i < kPairs; ++i) {
      EXPECT_EQ("v" + std::to_string(i), ring[n]->request("/get?key=" + key_name(i)).value_or("?"))
          << key_name(i) << " via aarch64 node " << ring[n]->id();
    }
  }
  // Each pair sits on the node the native build's identifiers name.
  const std::vector<unsigned> ids = ids_of(ring);
  for (const auto& n : ring) {
    for (const auto& key : n->storedKeys()) EXPECT_EQ(n->id(), owner_of(ids, getIntSHA1(key))) << key;
  }

  // The emulated node holding the most pairs leaves by SIGTERM and hands
  // them to its successor.
  auto leaver = std::max_element(ring.begin() + 1, ring.end(), [](const auto& a, const auto& b) {
    return a->storedKeys().size() < b->storedKeys().size();
  });
  const std::vector<std::string> handed = (*leaver)->storedKeys();
  ASSERT_FALSE(handed.empty());
  EXPECT_EQ(0, (*leaver)->stop(SIGTERM, seconds(60)));
  EXPECT_TRUE((*leaver)->storedKeys().empty());
  ring.erase(leaver);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(60))) << status_of(ring);
  const std::vector<unsigned> left = ids_of(ring);
  for (const auto& key : handed) {
    const unsigned owner = owner_of(left, getIntSHA1(key));
    for (const auto& n : ring) {
      if (n->id() != owner) continue;
      auto keys = n->storedKeys();
      EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), key)) << key << " not on " << owner;
    }
  }
  for (const auto& n : ring) {
    for (int i = 0; i < kPairs; ++i) {
      EXPECT_EQ("v" + std::to_string(i), n->request("/get?key=" + key_name(i)).value_or("?"))
          << key_name(i) << " via " << n->id() << " after the leave";
    }
  }
}

}  // namespace
