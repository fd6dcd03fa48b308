// An answered put survives a power cut. A node runs under strace, which
// records its writes, flushes and replies while clients put; from that
// record the test checks, in the manner of a crash-consistency checker:
//   1. every answered put's log record was written, and a flush of the log
//      that began after that write ended before the reply was sent;
//   2. at every point a power cut could strike (the end of each flush of
//      the log, and the end of the run), every state the disk could hold
//      then (the log up to its last flush, with or without a torn part of
//      the next record; data files as written or none of them, since the
//      node flushed none) replays to every put answered before that point,
//      in the store and through a node started on the last of them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nimbret/dht/core/store/FileStore.h"
#include "support/node_process.h"
#include "support/process.h"

namespace {

using NIMBRET::DHT::CORE::STORE::FileStore;
using nimbret_test::NodeProcess;
using nimbret_test::NodeSetup;
using nimbret_test::TempDir;

constexpr char kLogName[] = ".nimbret-log-data";

struct Put {
  std::string key;
  std::string value;
  int clientPort = 0;  // the client's end of the connection: names the reply in the record
  bool answered = false;
};

// Sends a put and reads the reply; fills in the client's port.
void send_put(int port, Put& put) {
  const int fd = nimbret_test::connect_loopback(port);
  if (fd < 0) return;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  put.clientPort = ntohs(local.sin_port);
  const std::string request =
      "POST /store?key=" + put.key + "&value=" + put.value + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  std::string reply;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  put.answered = reply == "+";
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One system call of the record: where it began and ended among the
// record's lines, and its text (the call and its result).
struct Call {
  std::size_t began = 0;
  std::size_t ended = 0;
  std::string name;
  std::string text;
  long long result = -1;
};

// Reads strace's record of several threads: a call another thread's line
// interrupted comes as "<unfinished ...>" and "<... NAME resumed>".
std::vector<Call> read_calls(const std::string& path) {
  std::vector<Call> calls;
  std::map<std::string, std::size_t> open;  // pid -> its unfinished call
  std::ifstream in(path);
  std::string line;
  const std::regex whole(R"(^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
  const std::regex start(R"(^(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>$)");
  const std::regex resumed(R"(^(\d+)\s+<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(-?\d+).*$)");
  for (std::size_t at = 0; std::getline(in, line); ++at) {
    std::smatch m;
    if (std::regex_match(line, m, whole)) {
      calls.push_back({at, at, m[2], m[3], std::stoll(m[4])});
    } else if (std::regex_match(line, m, start)) {
      open[m[1]] = calls.size();
      calls.push_back({at, at, m[2], m[3], -1});
    } else if (std::regex_match(line, m, resumed)) {
      auto it = open.find(m[1]);
      if (it == open.end()) continue;
      Call& c = calls[it->second];
      c.ended = at;
      c.text += m[3];
      c.result = std::stoll(m[4]);
      open.erase(it);
    }
  }
  return calls;
}

bool on_log(const Call& c) { return c.text.find(std::string(kLogName) + ">") != std::string::npos; }

// The node's process under strace (the wrapper's only child).
pid_t traced_child(pid_t strace) {
  std::ifstream children("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children");
  pid_t pid = 0;
  children >> pid;
  return pid;
}

TEST(CrashConsistency, AnAnsweredPutIsOnTheDiskBeforeItsReplyAndReplaysAfterAPowerCut) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  TempDir record;
  const std::string trace = record.path() + "/trace";
  NodeSetup setup;
  setup.wrapper = {"/usr/bin/strace", "-f", "-qq", "-yy", "-s", "512", "-o", trace,
                   "-e", "trace=write,pwrite64,writev,fdatasync,fsync,syncfs,ftruncate,sendto"};
  const int port = nimbret_test::free_ports(29900, 1)[0];
  NodeProcess node(port, 0, {}, setup);
  const std::string saveDir = node.dir();

  // Puts from four clients at once, each of its own key.
  constexpr int kClients = 4;
  constexpr int kEach = 15;
  std::vector<Put> puts;
  for (int i = 0; i < kClients * kEach; ++i) puts.push_back({"ck" + std::to_string(1000 + i), "v" + std::to_string(i) + "x"});
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = c; i < kClients * kEach; i += kClients) send_put(port, puts[static_cast<std::size_t>(i)]);
    });
  }
  for (auto& t : clients) t.join();
  for (const Put& p : puts) ASSERT_TRUE(p.answered) << p.key;

  // The power cut: the node dies at once; strace ends with it.
  const pid_t child = traced_child(node.pid());
  ASSERT_GT(child, 0);
  ASSERT_EQ(0, kill(child, SIGKILL));
  node.stop(SIGTERM, nimbret_test::scaled(std::chrono::seconds(20)));

  const std::vector<Call> calls = read_calls(trace);
  const std::string log = file_bytes(saveDir + "/" + kLogName);
  ASSERT_FALSE(log.empty());
  for (const Call& c : calls) {
    // No pair's file or directory was flushed, so a power cut may leave
    // none of them; and the log was never emptied.
    const bool pairs = c.text.find("/data") != std::string::npos || c.text.find("/removed") != std::string::npos;
    if ((c.name == "fsync" || c.name == "fdatasync") && pairs) ADD_FAILURE() << "a pair's file was flushed: " << c.text;
    if (c.name == "syncfs") ADD_FAILURE() << "the file system was flushed: " << c.text;
    if (c.name == "ftruncate" && on_log(c)) ADD_FAILURE() << "the log was emptied during the run";
  }

  // The log's bytes written up to each line of the record, and its flushes.
  struct Flush {
    std::size_t began, ended;
    std::size_t durable;  // bytes of the log written before this flush began
  };
  std::vector<std::pair<std::size_t, std::size_t>> writes;  // (ended, bytes so far)
  std::vector<Flush> flushes;
  std::size_t written = 0;
  for (const Call& c : calls) {
    if (!on_log(c)) continue;
    if (c.name == "write" && c.result > 0) {
      written += static_cast<std::size_t>(c.result);
      writes.emplace_back(c.ended, written);
    }
  }
  ASSERT_EQ(log.size(), written) << "every byte of the log was written by a call in the record";
  auto written_before = [&](std::size_t line) {
    std::size_t bytes = 0;
    for (const auto& [ended, total] : writes) {
      if (ended < line) bytes = total;
    }
    return bytes;
  };
  for (const Call& c : calls) {
    if (on_log(c) && c.name == "fdatasync" && c.result == 0) flushes.push_back({c.began, c.ended, written_before(c.began)});
  }
  ASSERT_FALSE(flushes.empty());

  // 1. Each answered put: its record written, flushed, then answered.
  std::map<std::string, std::size_t> answeredAt;  // key -> the line its reply began
  for (const Put& p : puts) {
    std::optional<std::size_t> recordEnd;
    for (const Call& c : calls) {
      if (on_log(c) && c.name == "write" && c.result > 0 && c.text.find(p.key) != std::string::npos) {
        recordEnd = c.ended;
        break;
      }
    }
    ASSERT_TRUE(recordEnd) << p.key << ": no record of it was written to the log";
    const std::string client = "->127.0.0.1:" + std::to_string(p.clientPort) + "]>";
    std::optional<std::size_t> reply;
    for (const Call& c : calls) {
      if (c.name == "sendto" && c.began > *recordEnd && c.text.find(client) != std::string::npos) {
        reply = c.began;
        break;
      }
    }
    ASSERT_TRUE(reply) << p.key << ": no reply to it in the record";
    bool flushedFirst = false;
    for (const Flush& f : flushes) flushedFirst = flushedFirst || (f.began > *recordEnd && f.ended < *reply);
    EXPECT_TRUE(flushedFirst) << p.key << ": answered before a flush of the log covered its record";
    answeredAt[p.key] = *reply;
  }

  // 2. Every state a power cut could leave replays to every put answered
  // before it.
  std::vector<std::size_t> cuts;
  for (const Flush& f : flushes) cuts.push_back(f.ended + 1);
  cuts.push_back(calls.empty() ? 0 : calls.back().ended + 1);
  std::string lastState;
  for (std::size_t cut : cuts) {
    std::size_t durable = 0;
    for (const Flush& f : flushes) {
      if (f.ended < cut) durable = std::max(durable, f.durable);
    }
    const std::size_t tornUpTo = std::min(log.size(), durable + (log.size() - durable) / 2);
    for (const bool torn : {false, true}) {
      for (const bool filesKept : {false, true}) {
        TempDir state;
        std::filesystem::create_directories(state.path() + "/data");
        std::ofstream(state.path() + "/" + kLogName, std::ios::binary) << log.substr(0, torn ? tornUpTo : durable);
        if (filesKept) {
          for (const auto& e : std::filesystem::directory_iterator(saveDir + "/data")) {
            std::filesystem::copy_file(e.path(), state.path() + "/data/" + e.path().filename().string());
          }
        }
        FileStore store(state.path());
        store.prepare();
        for (const Put& p : puts) {
          if (answeredAt[p.key] >= cut) continue;
          ASSERT_EQ(p.value, store.read(p.key).value_or("(lost)"))
              << p.key << " answered before a power cut at line " << cut << (torn ? ", log torn" : "")
              << (filesKept ? ", files kept" : ", no file kept");
        }
        if (cut == cuts.back() && !torn && !filesKept) lastState = log.substr(0, durable);
      }
    }
  }

  // A node started on the state the end of the run could leave (no data
  // file, the log up to its last flush) answers every put.
  NodeSetup after;
  after.files = {{kLogName, lastState}};
  NodeProcess restarted(nimbret_test::free_ports(port + 1, 1)[0], 0, {}, after);
  for (const Put& p : puts) {
    EXPECT_EQ("=" + p.value, restarted.request("/fetch?key=" + p.key).value_or("(none)")) << p.key;
  }
}

}  // namespace
