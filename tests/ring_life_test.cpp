// A ring that comes up by itself and says what it does, with real node
// processes: joins that keep trying (a late bootstrap, boards that restart
// in any order without theirs), /health and /ready, what the service
// manager is told, one log line per ring event, warnings for settings, and
// --help and --version on every program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/ring.h"

using namespace nimbret_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::string fetch(const NodeProcess& n, const std::string& key) { return n.request("/fetch?key=" + key).value_or("(none)"); }

// One GET of `path` as an HTTP client (curl, a load balancer) sends it: the
// whole response.
std::string http_get(int port, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return "";
  }
  std::string reply;
  char buf[4096];
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return reply;
}

bool ready(const NodeProcess& n) { return http_get(n.port(), "/ready").rfind("HTTP/1.1 200 ", 0) == 0; }

TEST(Boot, ALateBootstrapIsJoinedOnceItComes) {
  const std::vector<int> ports = free_ports(30100, 2);
  NodeProcess joiner(ports[1], ports[0]);
  ASSERT_TRUE(wait_until([&] { return joiner.err().find("could not join through") != std::string::npos; },
                         scaled(seconds(10))));
  EXPECT_NE(std::string::npos, joiner.err().find("keeps trying")) << joiner.err();
  EXPECT_EQ(0u, http_get(joiner.port(), "/health").rfind("HTTP/1.1 200 OK\r\n", 0));
  const std::string waiting = http_get(joiner.port(), "/ready");
  EXPECT_EQ(0u, waiting.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0)) << waiting;
  EXPECT_NE(std::string::npos, waiting.find("not ready: not in a ring yet")) << waiting;

  Ring ring;
  ring.push_back(std::make_unique<NodeProcess>(ports[0]));
  const auto bootstrapUp = std::chrono::steady_clock::now();
  // The joiner asks again after pauses of 1, 2, 4... s: within 10 s.
  ASSERT_TRUE(wait_until(
      [&] { return joiner.successorId() == ring[0]->id() && ring[0]->successorId() == joiner.id(); },
      scaled(seconds(10))))
      << "after " << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - bootstrapUp).count()
      << " ms\n"
      << joiner.err();
  EXPECT_TRUE(wait_until([&] { return ready(joiner) && ready(*ring[0]); }, scaled(seconds(10))));
  EXPECT_NE(std::string::npos, joiner.err().find("found the ring through")) << joiner.err();
}

// Four boards lose power at once and come back one by one, last first; the
// first one, everybody's bootstrap, never does. They find one another
// through the peers they remembered, and every acknowledged pair is there.
TEST(Boot, BoardsRestartInAnyOrderWithoutTheirBootstrap) {
  const std::vector<int> ports = free_ports(30200, 4);
  Ring ring = start_ring(ports);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20)))) << status_of(ring);
  const int kKeys = 20;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ("+", ring[static_cast<std::size_t>(i) % 4]->request("/store?key=" + key_name(i) + "&value=v").value_or("?"));
  }
  // Every board remembers the others before the power goes.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& n : ring) {
          const std::string peers = read_file(n->dir() + "/.nimbret-peers");
          if (std::count(peers.begin(), peers.end(), '\n') < 3) return false;
        }
        return true;
      },
      scaled(seconds(20))));
  for (auto& n : ring) n->stop(SIGKILL);
  for (std::size_t i = 3; i >= 1; --i) ring[i]->restart();
  Ring back;
  for (std::size_t i = 1; i < 4; ++i) back.push_back(std::move(ring[i]));
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(back); }, scaled(seconds(30)))) << status_of(back);
  EXPECT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < kKeys; ++i) {
          for (const auto& n : back) {
            if (fetch(*n, key_name(i)) != "=v") return false;
          }
        }
        return true;
      },
      scaled(seconds(20))));
  for (const auto& n : back) EXPECT_TRUE(wait_until([&] { return ready(*n); }, scaled(seconds(10)))) << n->id();
}

// Two rings that formed apart (boards that came up at once and paired off)
// and stay whole: a node of the first comes back in the second, and the
// nodes of the first, which still know it, find the second through it.
TEST(Boot, TwoRingsThatFormedApartBecomeOne) {
  const std::vector<int> ports = free_ports(30250, 5);
  Ring first = start_ring({ports[0], ports[1], ports[2]});
  Ring second = start_ring({ports[3], ports[4]});
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(first) && ring_is_correct(second); }, scaled(seconds(20))));
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ("+", (i % 2 ? first : second)[0]->request("/store?key=" + key_name(i) + "&value=v").value_or("?"));
  }
  NodeProcess& moved = *first[0];  // started without joining: it comes back alone
  moved.stop(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(first); }, scaled(seconds(20)))) << status_of(first);
  // It remembers only the second ring's first node.
  std::ofstream(moved.dir() + "/.nimbret-peers", std::ios::trunc)
      << std::to_string(second[0]->id()) + "@127.0.0.1:" + std::to_string(ports[3]) + "\n";
  moved.restart();
  Ring all;
  for (auto* r : {&first, &second}) {
    for (auto& n : *r) all.push_back(std::move(n));
  }
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(all); }, scaled(seconds(60)))) << status_of(all);
  EXPECT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < 12; ++i) {
          for (const auto& n : all) {
            if (fetch(*n, key_name(i)) != "=v") return false;
          }
        }
        return true;
      },
      scaled(seconds(20))));
}

// The service manager's socket, as systemd makes it for Type=notify.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    timeval limit{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  // Every message received until one contains `text`, or until `limit`.
  bool waitFor(const std::string& text, milliseconds limit) {
    return wait_until(
        [&] {
          char buf[4096];
          for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
            messages_.emplace_back(buf, static_cast<std::size_t>(n));
          }
          for (const auto& m : messages_) {
            if (m.find(text) != std::string::npos) return true;
          }
          return false;
        },
        limit);
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& m : v) s += m + " | ";
  return s;
}

TEST(ServiceManager, IsToldReadyTheNeighboursAndStopping) {
  TempDir dir;
  const std::string path = dir.path() + "/notify";
  NotifySocket manager(path);
  const std::vector<int> ports = free_ports(30300, 2);
  NodeSetup setup;
  setup.wrapper = {"/usr/bin/env", "NOTIFY_SOCKET=" + path};
  NodeProcess first(ports[0], 0, {}, setup);
  EXPECT_TRUE(manager.waitFor("READY=1", scaled(seconds(10)))) << joined(manager.messages());
  NodeProcess second(ports[1], ports[0]);
  const std::string status = "STATUS=successor " + std::to_string(second.id()) + "@127.0.0.1:" + std::to_string(ports[1]);
  EXPECT_TRUE(manager.waitFor(status, scaled(seconds(10)))) << joined(manager.messages());
  EXPECT_EQ(0, first.stop(SIGTERM));
  EXPECT_TRUE(manager.waitFor("STOPPING=1", scaled(seconds(5)))) << joined(manager.messages());
}

// The lines of a node's standard error that carry `text`.
std::vector<std::string> lines_with(const std::string& err, const std::string& text) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    if (line.find(text) != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

TEST(Logs, OneLineWithItsLevelForEachRingEvent) {
  const std::vector<int> ports = free_ports(30400, 3);
  Ring ring = start_ring(ports);
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20)))) << status_of(ring);
  for (int i = 0; i < 30; ++i) ASSERT_EQ("+", ring[0]->request("/store?key=" + key_name(i) + "&value=v").value_or("?"));
  // A crash: its successor gives it up and takes its range over.
  NodeProcess& victim = *ring[1];
  NodeProcess* heir = nullptr;
  for (auto& n : ring) {
    if (n->id() == victim.successorId()) heir = n.get();
  }
  ASSERT_NE(nullptr, heir);
  victim.stop(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !lines_with(heir->err(), "took over").empty(); }, scaled(seconds(20))))
      << heir->err();
  // A leave hands the pairs over (once the survivors agree on the ring: the
  // line is what is checked here, not a leave racing the repair).
  ASSERT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20)))) << status_of(ring);
  EXPECT_EQ(0, heir->stop(SIGTERM));
  struct Expected {
    const NodeProcess* node;
    const char* text;
    const char* level;
  };
  const Expected expected[] = {
      {ring[2].get(), "joined the ring through ", "info"},
      {heir, "gave up on peer ", "warning"},
      {heir, "took over ", "info"},
      {heir, "received SIGTERM: leaving the ring", "info"},
      {heir, "leaving the ring: successor ", "info"},
      {heir, "handed over ", "info"},
      {heir, "left the ring in ", "info"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.text);
    const std::vector<std::string> found = lines_with(e.node->err(), e.text);
    ASSERT_FALSE(found.empty()) << e.node->err();
    // "2026-12-16T01:50:00.123Z info nimbret-dht: ..."
    const std::string& line = found.front();
    EXPECT_EQ('Z', line[23]) << line;
    EXPECT_EQ(24u, line.find(std::string(" ") + e.level + " nimbret-dht: ")) << line;
  }
  // Under the journal, the syslog priority instead.
  NodeSetup journal;
  journal.wrapper = {"/usr/bin/env", "JOURNAL_STREAM=8:1234"};
  const int port = free_ports(30450, 1)[0];
  int alive = 0;
  for (const auto& n : ring) {
    if (n->running()) alive = n->port();
  }
  NodeProcess logged(port, alive, {}, journal);
  EXPECT_TRUE(wait_until([&] { return !lines_with(logged.err(), "<6>nimbret-dht: joined the ring through ").empty(); },
                         scaled(seconds(10))))
      << logged.err();
}

RunResult node_in(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), NIMBRET_BINARY);
  return run_process(args, dir.path());
}

TEST(Settings, MistakesAreNamedWithTheirFileAndLine) {
  TempDir dir;
  dir.write("settings.conf",
            "# a comment\n"
            "replcas = 2\n"
            "join_chord = yes\n"
            "chord_port = abc\n"
            "log_level = loud\n"
            "enc_key = 0123456789abcdef0123456789abcdef\n");
  RunResult r = node_in(dir, {"-p", "abc", "--check-config"});
  EXPECT_EQ(0, r.status) << r.err;
  for (const char* warning : {"settings.conf:2: unknown setting \"replcas\" (ignored)",
                              "settings.conf:3: join_chord = yes: not true or false (read as false)",
                              "settings.conf:4: chord_port = abc: not a port from 1 to 65535 (read as 0)",
                              "settings.conf:5: log_level = loud: not debug, info, warning or error",
                              "-p abc: not a port from 1 to 65535 (read as 0)"}) {
    EXPECT_NE(std::string::npos, r.err.find(warning)) << warning << "\n" << r.err;
  }
  EXPECT_NE(std::string::npos, r.out.find("join_chord = false\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("chord_port = 0\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("enc_key = (set)\n")) << r.out;
  EXPECT_EQ(std::string::npos, (r.out + r.err).find("0123456789abcdef0123456789abcdef")) << "a secret shown";

  // A malformed line: the design's message, then where it is.
  dir.write("settings.conf", "chord_port = 1\nport=1\n");
  r = node_in(dir, {"--check-config"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("nimbret-dht: settings.conf: Unknown item encountered parsing config file.\n"
            "nimbret-dht: settings.conf:2: port=1\n",
            r.err);
  // A secret file that cannot serve is an error.
  dir.write("settings.conf", "ring_secret_file = /nonexistent/secret\n");
  r = node_in(dir, {"--check-config"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("ring_secret_file /nonexistent/secret: cannot be read")) << r.err;
}

TEST(Usage, HelpAndVersionOnEveryProgram) {
  TempDir dir;
  const std::string version = "0.";
  struct Case {
    std::string binary, arg, out;
  };
  const std::vector<Case> cases = {
      {NIMBRET_BINARY, "--version", "nimbret-dht " + version},
      {NIMBRET_BINARY, "--help", "Usage: ./"},
      {NIMBRET_CLIENT_BINARY, "--version", "nimbret " + version},
      {NIMBRET_CLIENT_BINARY, "--help", "Usage: nimbret "},
      {NIMBRET_ID_BINARY, "--version", "nimbret-id " + version},
      {NIMBRET_ID_BINARY, "--help", "Usage: nimbret-id "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary + " " + c.arg);
    RunResult r = run_process({c.binary, c.arg}, dir.path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
    EXPECT_EQ("", r.err);
  }
  // The node's --help names the additions.
  RunResult help = run_process({NIMBRET_BINARY, "--help"}, dir.path());
  EXPECT_NE(std::string::npos, help.out.find("--check-config")) << help.out;
}

}  // namespace
