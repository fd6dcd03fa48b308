// A real node against hostile and careless clients: nothing but the stored
// pairs is served, slow clients cost it no thread, and bodies announced but
// never sent cost it no memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/node_process.h"

using namespace nimbret_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The settings hold a key string that no reply may contain; each refused target's reply is
// searched for it.
const std::string kSecretSettings =
    "use_encryption = true\nenc_key = 0123456789abcdef0123456789abcdef\nenc_iv = 0123456789abcdef\n";

// The reply to a GET of `target`, with its status line.
std::string get(int port, const std::string& target) {
  int fd = connect_loopback(port);
  if (fd < 0) return "";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  // Reading stops only when recv returns 0 or fails, so the whole reply is collected once the node
  // closes the connection.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return reply;
}

TEST(Exposure, OnlyTheStoredPairsAreServed) {
  // The default layout: settings with the key in the working directory,
  // which is also the save directory.
  NodeSetup setup;
  setup.files = {{"settings.conf", kSecretSettings}, {"node.log", "a log line"}};
  NodeProcess node(free_ports(30000, 1)[0], 0, {}, setup);
  ASSERT_EQ("", node.request("/put?key=k&value=v").value_or("?"));
  // A link inside the data directory that points out to the settings file.
  ASSERT_EQ(0, symlink("../settings.conf", (node.dataDir() + "/lnk").c_str()));
  // The targets try dot segments, percent-encoded dots and slashes in either case, an encoded dot
  // in the file name, the log, the link, a temporary directory and the node's output file.
  const char* targets[] = {"/settings.conf", "/", "/./settings.conf", "/data/../settings.conf",
                           "/data/%2e%2e/settings.conf", "/%2E/settings.conf", "/data%2F..%2Fsettings.conf",
                           "/settings%2Econf", "/node.log", "/data/lnk", "/.nimbret-tmp/", "/stdout.txt"};
  for (const char* t : targets) {
    std::string reply = get(node.port(), t);
    // A find result of 0 means the reply begins with a 4xx status line.
    EXPECT_EQ(0u, reply.find("HTTP/1.1 40")) << t << ": " << reply.substr(0, 40);
    EXPECT_EQ(std::string::npos, reply.find("0123456789abcdef")) << t;
    EXPECT_EQ(std::string::npos, reply.find("a log line")) << t;
  }
  EXPECT_EQ(0u, get(node.port(), "/data/").find("HTTP/1.1 200"));
  std::string file = get(node.port(), "/data/k");
  EXPECT_EQ(0u, file.find("HTTP/1.1 200"));
  // The body after the blank line must be exactly the stored value.
  EXPECT_EQ("v", file.substr(file.find("\r\n\r\n") + 4));
}

TEST(SlowClients, CostASocketNotAThread) {
  NodeProcess node(free_ports(30100, 1)[0]);
  const int threads_before = thread_count(node.pid());
  std::vector<int> slow;
  // Some connects may fail under descriptor limits, so more than 400 of the 500 is enough.
  for (int i = 0; i < 500; ++i) {
    int fd = connect_loopback(node.port());
    if (fd >= 0) slow.push_back(fd);
  }
  ASSERT_GT(slow.size(), 400u);
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    const std::string head = "POST /put HTTP/1.1\r\nX-Slow: ";
    for (std::size_t at = 0; !stop; ++at) {
      // The cycled head has no blank line, so no request head ever completes; MSG_DONTWAIT keeps a
      // full send buffer from blocking this loop.
      for (int fd : slow) send(fd, &head[at % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Sleeping in 100 ms steps sends about a byte a second per client and ends the thread soon
      // after stop is set.
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::vector<double> ms;
  int most_threads = 0;
  for (int i = 0; i < 100; ++i) {
    TimedReply r = timed_request(node.port(), "/getpred", seconds(5));
    EXPECT_TRUE(r.reply && !r.reply->empty());
    ms.push_back(static_cast<double>(r.elapsed.count()));
    most_threads = std::max(most_threads, thread_count(node.pid()));
    std::this_thread::sleep_for(milliseconds(50));
  }
  stop = true;
  dribbler.join();
  for (int fd : slow) close(fd);
  std::sort(ms.begin(), ms.end());
  // With 100 sorted samples, index 98 is the 99th, the p99.
  EXPECT_LT(ms[98], static_cast<double>(scaled(milliseconds(100)).count())) << "p99 of /getpred while 500 clients dribble a byte a second";
  // A margin of four threads over the starting count.
  EXPECT_LE(most_threads, threads_before + 4) << "slow clients took threads";
}

TEST(Memory, AnnouncedBodiesCostNothingUntilTheyArrive) {
  NodeProcess node(free_ports(30200, 1)[0]);
  std::this_thread::sleep_for(milliseconds(300));
  const long before = resident_kib(node.pid());
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_loopback(node.port());
    ASSERT_GE(fd, 0);
    // Each head announces a 16 MiB body (16777216 bytes) but sends only its first bytes, so 100
    // connections announce 1600 MiB.
    const std::string head = "POST /put HTTP/1.1\r\nContent-Length: 16777216\r\n\r\nkey=a&value=";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(500));
  const long during = resident_kib(node.pid());
  for (int fd : fds) close(fd);
  std::this_thread::sleep_for(milliseconds(500));
  const long after = resident_kib(node.pid());
  // Growth must stay under 16 MiB in total, less than one announced body.
  EXPECT_LT(during - before, 16 * 1024) << "KiB resident more while 100 bodies of 16 MiB were announced";
  EXPECT_LT(after - before, 4 * 1024);
  // The node still answers after the announced bodies are dropped.
  EXPECT_FALSE(node.request("/getpred").value_or("").empty());
}

}  // namespace
