/*
 * Supports tests that run real node processes on 127.0.0.1. It picks ports that no parallel test
 * process takes and whose identifiers suit the test, sends raw POST requests (signed when a secret
 * is set) and reads each reply until close, and reads thread and memory figures from /proc.
 * NodeProcess forks the node binary behind an optional wrapper, captures its output in its own
 * directory, waits until the node is ready, and stops it with a bounded wait. Every helper that
 * talks to a node goes through peer_request, so a secret set with use_ring_secret signs them all.
 */
#include "support/node_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/dht/utils/crypto/sha1.h"

namespace nimbret_test {

int listen_on_loopback(int port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // SO_REUSEADDR lets the port be bound again while old connections to it linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool port_is_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Bound on every address, not just loopback, so a port held on any interface counts as taken.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool claim_port(int port) {
  static std::mutex claimed_mutex;
  static std::set<int> claimed;  // guarded by claimed_mutex; their lock files stay open
  std::lock_guard<std::mutex> lock(claimed_mutex);
  if (!claimed.count(port)) {
    const std::string dir = "/tmp/nimbret-test-ports";
    // An existing directory makes mkdir fail, which is harmless; only the open below must succeed.
    mkdir(dir.c_str(), 0777);
    int fd = open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // The exclusive, non-blocking flock fails when another test process holds this port's file. On
    // success the descriptor is never closed, so the lock lasts until this process exits.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return false;
    }
    claimed.insert(port);  // the lock ends with the process
  }
  // Even a port this process claimed before must still bind, since something may hold it now.
  return port_is_free(port);
}

unsigned node_id(int port) { return getIntSHA1("127.0.0.1" + std::to_string(port)); }

std::vector<int> free_ports(int base, std::size_t count) {
  std::vector<int> ports;
  std::set<unsigned> ids;
  // At most 2000 ports from base are tried before giving up.
  for (int port = base; ports.size() < count && port < base + 2000; ++port) {
    unsigned id = node_id(port);
    if (id >= 512 || ids.count(id) || !claim_port(port)) continue;
    ids.insert(id);
    ports.push_back(port);
  }
  if (ports.size() < count) throw std::runtime_error("not enough free ports");
  return ports;
}

std::optional<uint64_t> stats_number(int port, const std::string& field) {
  auto reply = peer_request(port, "/stats", std::chrono::seconds(5));
  if (!reply) return std::nullopt;
  std::smatch m;
  // Finds the first "field":digits in the reply, e.g. "\"keys\":12" gives 12; a value that is not
  // a plain number does not match.
  if (!std::regex_search(*reply, m, std::regex("\"" + field + "\":([0-9]+)"))) return std::nullopt;
  return std::stoull(m[1].str());
}

bool can_mount() {
  // Computed once per process: it needs root, and a trial unshare must succeed.
  static const bool ok =
      geteuid() == 0 && std::system("unshare --mount --propagation private true >/dev/null 2>&1") == 0;
  return ok;
}

NodeSetup mounted(const std::string& commands) {
  NodeSetup setup;
  // With sh -c, the word after the command string becomes $0, so the node's argv appended after
  // "sh" becomes "$@" and is exec'd once commands succeed.
  setup.wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   commands + " && exec \"$@\"", "sh"};
  return setup;
}

namespace {

// Whether every thread of `pid` is stopped. A stop signal wakes one thread,
// which then stops the others: until it has run (later on a busy machine),
// the others go on answering requests.
bool all_threads_stopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return true;  // gone: nothing runs
  bool stopped = true;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state is read two characters after the last ')', since the thread name in parentheses
    // may itself contain one.
    const std::size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) continue;  // the thread ended
    const char state = line[paren + 2];
    // T and t mean stopped or traced, Z and X mean dead; any other state counts as still running.
    if (state != 'T' && state != 't' && state != 'Z' && state != 'X') stopped = false;
  }
  closedir(dir);
  return stopped;
}

}  // namespace

void pause_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGSTOP);
  // A process that has not fully stopped within 10 s fails the test, but pause_process still
  // returns.
  EXPECT_TRUE(wait_until([pid] { return all_threads_stopped(pid); }, std::chrono::seconds(10)))
      << "process " << pid << " did not stop";
}

void NodeProcess::pause() const { pause_process(pid_); }

void NodeProcess::resume() const {
  // Only sends SIGCONT; it does not wait for the node to answer again.
  if (pid_ > 0) kill(pid_, SIGCONT);
}

int port_with_id(unsigned id, int base) {
  constexpr int kFirstEphemeralPort = 32768;
  // Searched only below the ephemeral range, so the kernel does not hand the port to an outgoing
  // connection later.
  for (int port = base; port < kFirstEphemeralPort; ++port) {
    if (node_id(port) == id && claim_port(port)) return port;
  }
  throw std::runtime_error("no free port with identifier " + std::to_string(id));
}

namespace {
std::mutex secretMu;
std::shared_ptr<NIMBRET::DHT::CORE::TRANSPORT::RingSecret> secretInUse;  // GUARDED_BY(secretMu)
}  // namespace

void use_ring_secret(std::shared_ptr<NIMBRET::DHT::CORE::TRANSPORT::RingSecret> secret) {
  std::lock_guard<std::mutex> lock(secretMu);
  secretInUse = std::move(secret);
}

std::optional<std::string> peer_request(int port, const std::string& unsigned_target, std::chrono::milliseconds limit,
                                        const std::string& body) {
  std::string target = unsigned_target;
  {
    std::lock_guard<std::mutex> lock(secretMu);
    // The signature covers the method, the unsigned target and the body, and the signed target
    // then replaces the target in the request line.
    if (secretInUse) target = secretInUse->sign("POST", unsigned_target, body);
  }
  int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  // A send that writes less than the whole request counts as a failure; the rest is not retried.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The limit bounds the whole exchange, not each read: each poll gets only the time that
    // remains.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error discards any part of the reply already read.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      close(fd);
      return std::nullopt;
    }
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // The server closing the connection marks the end of the reply.
    if (n == 0) break;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

TimedReply timed_request(int port, const std::string& target, std::chrono::milliseconds limit,
                         const std::string& body) {
  auto start = std::chrono::steady_clock::now();
  TimedReply r;
  r.reply = peer_request(port, target, limit, body);
  // The elapsed time covers signing, connecting and reading, and it is measured for failures too.
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return r;
}

bool is_node_text(const std::string& text) {
  static const std::regex kNodeText("[0-9]+@[^:@]+:[0-9]+");
  return std::regex_match(text, kNodeText);
}

int thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // atoi skips the blanks after "Threads:".
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel reports VmRSS in kB; atol reads the number and ignores the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() also leads to -1, returned through fd.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is checked before each deadline test, so it gets at least one check even with
    // a zero limit.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

NodeProcess::NodeProcess(int port, int bootstrap_port, std::vector<std::string> extra, NodeSetup setup)
    : port_(port), umask_(setup.umask) {
  // The empty settings file is written before the setup files, so a setup file of the same name
  // replaces it.
  dir_.write("settings.conf", "");
  for (const auto& [name, text] : setup.files) dir_.write(name, text);
  args_ = setup.wrapper;
  // An empty setup binary means this build's node, NIMBRET_BINARY.
  const std::string binary = setup.binary.empty() ? NIMBRET_BINARY : setup.binary;
  args_.insert(args_.end(), {binary, "-a", "127.0.0.1", "-p", std::to_string(port), "-n",
                             "node" + std::to_string(port)});
  if (bootstrap_port != 0) {
    args_.insert(args_.end(), {"-j", "true", "-b", "127.0.0.1", "-d", std::to_string(bootstrap_port)});
  }
  args_.insert(args_.end(), extra.begin(), extra.end());
  launch(false);
}

void NodeProcess::restart() {
  // Only a node ended through stop, which resets pid_, can be restarted.
  if (pid_ > 0) throw std::runtime_error("restart of a running node");
  launch(true);
}

void NodeProcess::launch(bool append) {
  std::vector<char*> argv;
  // The pointers stay valid because args_ is not changed afterwards; the child's copy of memory
  // holds them until execv.
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string dir = dir_.path();
  // On restart the output files are appended to, which keeps what the node wrote before.
  const int outFlags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A process group of its own: when the test's group is orphaned (its
    // runner's shell is gone) and another of its processes exits, the
    // kernel sends SIGHUP to every group member that is stopped, and a
    // node a test paused would die of it.
    setpgid(0, 0);
    // Exit code 126 marks a failed chdir and 127 a failed execv, so stop's status tells these
    // apart from a node that ran.
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (umask_ >= 0) umask(static_cast<mode_t>(umask_));
    int in = open("/dev/null", O_RDONLY);
    int out = open("stdout.txt", outFlags, 0644);
    int err = open("stderr.txt", outFlags, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Answering is not enough: before the node is ready its server answers
  // "/getpred" with nothing; ready, with a node text.
  wait_until([this] { return request("/getpred").value_or("").find('@') != std::string::npos; }, std::chrono::seconds(10));
}

NodeProcess::~NodeProcess() {
  // A running node is killed outright before its stderr is read.
  if (pid_ > 0) stop(SIGKILL, std::chrono::seconds(10));
  // A sanitizer report from any node fails the test that ran it.
  const std::string errors = err();
  // Only the first matching mark adds a failure, and the failure includes the whole stderr.
  for (const char* mark : {"Sanitizer", "runtime error:"}) {
    if (errors.find(mark) != std::string::npos) {
      ADD_FAILURE() << "node on port " << port_ << " reported:\n" << errors;
      break;
    }
  }
}

int NodeProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG keeps the loop from blocking, so it can check the deadline every 20 ms.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Past the limit, the process is killed and reaped with a blocking wait so no zombie
      // remains, and -1 reports this.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  // For example, a node killed by SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

unsigned NodeProcess::predecessorId() const {
  auto reply = request("/getpred");
  // 9999 is returned when the node did not answer.
  return reply ? NIMBRET::DHT::CORE::NODE::Node(*reply).getId() : 9999;
}

unsigned NodeProcess::successorId() const {
  // The successor answers every identifier right after our own.
  auto reply = request("/findsucc?id=" + std::to_string((id() + 1) % 513));
  return reply ? NIMBRET::DHT::CORE::NODE::Node(*reply).getId() : 9999;
}

std::vector<std::string> NodeProcess::storedKeys() const {
  std::vector<std::string> keys;
  // A missing data directory gives an empty list; names come in directory order, unsorted.
  if (DIR* d = opendir(dataDir().c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") keys.push_back(name);
    }
    closedir(d);
  }
  return keys;
}

std::string NodeProcess::out() const { return read_file(dir_.path() + "/stdout.txt"); }
std::string NodeProcess::err() const { return read_file(dir_.path() + "/stderr.txt"); }

}  // namespace nimbret_test
