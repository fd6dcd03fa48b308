// Ring benchmark: starts real node processes on 127.0.0.1 and measures, for
// rings of 4, 8 and 16 nodes (one ring after the other):
//   - how long after the last join every successor and predecessor is right,
//     and every node's lookup of its nine finger targets answers the right
//     owner ("lookups right"; the finger tables themselves are not visible
//     from outside, so this is what we can observe);
//   - sequential put and get latency through a random node, and the
//     requests between nodes per operation (from every node's /stats);
//   - sequential put+get pairs per second;
//   - put, get and put+get pair throughput with concurrent client threads;
//   - after SIGKILL of one node (rings of 3 and more), how long until the
//     survivors' pointers are right and a sample of the sequential pairs
//     reads right through every survivor;
// and, on a fresh 4-node ring left idle, the resident memory and thread count
// of one node after 60 s (and after 10 minutes with --long; --idle 0 skips it).
// With --reference (bench/opendht_reference), the same client measures run
// on OpenDHT in the same run, and a summary table puts both side by side.
//
// Every node runs in its own temporary directory with an empty settings.conf
// and stdin /dev/null; every wait is bounded; every node is ended by its PID
// (SIGTERM, then SIGKILL when it does not exit in time) and its directory is
// removed. Ctrl+C ends the run the same way.
//
// Usage: ring_tool --node PATH [--sizes 4,8,16] [--ops 500] [--threads 8]
//                  [--seconds 5] [--idle 60] [--long] [--base-port 27000] [--settle]
//                  [--setting KEY=VALUE]...  (a line of every node's settings.conf)
//                  [--reference PATH]        (bench/opendht_reference)
// By default the nodes join back to back (each starts once the previous one
// answers); --settle waits for right pointers between joins instead.
// The client keeps its connection to each node between requests (as the
// nodes keep theirs to each other); --new-connections opens one per request,
// as curl and clients of the original protocol do.
//        ring_tool --node PATH --server PORT --server-pids PID,PID... [--seconds 5]
// The server form starts one lone node and loads it and another server on
// 127.0.0.1:PORT (nginx, which scripts/bench_ring.sh --server starts) with
// the same request, one per connection, from 8 and then 32 clients:
// requests per second and CPU time per request of each (the other
// server's CPU is that of the PIDs given).
//        ring_tool --free-ports BASE COUNT
// The last form prints COUNT free ports from BASE with distinct ring
// identifiers below 512, one "port id" line each (scripts/ring.sh uses it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_post.h"
#include "nimbret/dht/core/transport/RingSecret.h"
#include "nimbret/dht/core/transport/http/HttpOperations.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "nimbret/utils/utils.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr unsigned kRingBits = 9;                      // finger targets are taken modulo 2^9
constexpr unsigned kRingModulus = 1u << kRingBits;     // 512; node ids must stay below it
constexpr milliseconds kStartLimit{10000};             // a node must answer this soon after exec
constexpr milliseconds kConvergeLimit{60000};          // give up: "did not converge"
constexpr milliseconds kPollPause{20};                 // between convergence polls (rounds are 250 ms)
constexpr milliseconds kPollRequestLimit{2000};        // one poll request; a healthy ring answers in ms
constexpr milliseconds kOpRequestLimit{10000};         // one put/get; a failed hop costs 1 s per retry
constexpr milliseconds kStopLimit{30000};              // leave hands every key over; then SIGKILL
constexpr milliseconds kKillLimit{5000};               // after SIGKILL the kernel ends it at once
constexpr std::size_t kValueSize = 100;                // bytes per benchmark value
constexpr std::size_t kKeysPerThread = 250;            // throughput puts overwrite a bounded key set
constexpr int kPortScan = 2000;                        // ports scanned for distinct identifiers
constexpr int kPortsPerRing = 200;                     // each ring starts its scan this far apart
constexpr std::size_t kMaxReply = 1 << 16;             // a reply larger than this is not ours
constexpr int kStderrLinesShown = 3;                   // per node at its end: enough to see what went wrong

std::atomic<bool> g_interrupted{false};
// Requests to the nodes go over kept connections (--new-connections: a new
// one for every request, as curl and clients of the original protocol do).
bool g_keep = true;

void on_signal(int) { g_interrupted = true; }

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

void check_interrupt() {
  if (g_interrupted) throw Interrupted();
}

void sleep_for(milliseconds d) {
  check_interrupt();
  std::this_thread::sleep_for(d);
  check_interrupt();
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---------------------------------------------------------------- wire ---

unsigned node_id(int port) { return getIntSHA1("127.0.0.1" + std::to_string(port)); }

// One POST of `target` to 127.0.0.1:port; the reply is every byte up to the
// close. Nothing when the connection, the exchange or the time limit failed.
// With NIMBRET_SECRET_FILE set (a ring run with --setting
// ring_secret_file=...), every request carries the proof of that secret.
std::optional<std::string> peer_request(int port, const std::string& unsigned_target, milliseconds limit) {
  static const std::shared_ptr<NIMBRET::DHT::CORE::TRANSPORT::RingSecret> secret = [] {
    const char* file = std::getenv("NIMBRET_SECRET_FILE");
    std::string problem;
    auto loaded = file == nullptr ? nullptr
                                  : NIMBRET::DHT::CORE::TRANSPORT::RingSecret::load(file, "", std::chrono::seconds(60),
                                                                                     &problem, "NIMBRET_SECRET_FILE");
    if (file != nullptr && !loaded) std::fprintf(stderr, "ring_tool: %s\n", problem.c_str());
    return loaded;
  }();
  const std::string target = secret ? secret->sign("POST", unsigned_target, "") : unsigned_target;
  if (!g_keep) return loopback_post(port, target, limit, kMaxReply);
  // As a program that talks to its node often would: over a connection the
  // node keeps (a node of ours answers such a request framed and waits for
  // the next one).
  static KeptConnections kept;
  PostResult r = kept.post("127.0.0.1", port, [&] { return target; }, "", Clock::now() + limit, -1, kMaxReply);
  if (!r.status.ok()) return std::nullopt;
  return std::move(r.reply);
}

// Identifier of a node text form "id@ip:port"; nothing for any other reply.
std::optional<unsigned> reply_id(const std::optional<std::string>& reply) {
  if (!reply) return std::nullopt;
  const auto at = reply->find('@');
  if (at == 0 || at == std::string::npos) return std::nullopt;
  unsigned id = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (!std::isdigit(static_cast<unsigned char>((*reply)[i]))) return std::nullopt;
    id = id * 10 + static_cast<unsigned>((*reply)[i] - '0');
    if (id > kRingModulus) return std::nullopt;
  }
  return id;
}

bool port_is_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// `count` free ports from `base` whose identifiers differ and are below 512,
// so that id + 1 asks for the successor and fingers never aim at id 512.
std::vector<int> pick_ports(int base, std::size_t count) {
  std::vector<int> ports;
  std::set<unsigned> ids;
  for (int port = base; ports.size() < count && port < base + kPortScan; ++port) {
    const unsigned id = node_id(port);
    if (id >= kRingModulus || ids.count(id) || !port_is_free(port)) continue;
    ids.insert(id);
    ports.push_back(port);
  }
  if (ports.size() < count) throw std::runtime_error("not enough free ports from " + std::to_string(base));
  return ports;
}

// ------------------------------------------------------------- process ---

struct ProcStatus {
  long rss_kib = -1, hwm_kib = -1, anon_kib = -1, file_kib = -1;
  int threads = -1;
};

ProcStatus read_status(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    long value = -1;
    fields >> name >> value;
    if (name == "VmRSS:") s.rss_kib = value;
    if (name == "VmHWM:") s.hwm_kib = value;
    if (name == "RssAnon:") s.anon_kib = value;
    if (name == "RssFile:") s.file_kib = value;
    if (name == "Threads:") s.threads = static_cast<int>(value);
  }
  return s;
}

// Lines every node's settings.conf holds (--setting KEY=VALUE).
std::string g_settings;

class NodeProcess {
 public:
  // Starts the node on 127.0.0.1:port in a fresh temporary directory, joined
  // through `bootstrap` when it is not 0, and waits until it answers.
  NodeProcess(const std::string& binary, int port, int bootstrap) : port_(port), id_(node_id(port)) {
    char pattern[] = "/tmp/nimbret-ring-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ + "/settings.conf") << g_settings;

    std::vector<std::string> args = {binary, "-a", "127.0.0.1", "-p", std::to_string(port), "-n",
                                     "bench" + std::to_string(port)};
    if (bootstrap != 0) args.insert(args.end(), {"-j", "true", "-b", "127.0.0.1", "-d", std::to_string(bootstrap)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec. Its own session, so that a
      // Ctrl+C reaches only us (we stop the nodes one by one); it goes when
      // we go.
      setsid();
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    try {
      const auto deadline = Clock::now() + kStartLimit;
      while (!request("/getpred", kPollRequestLimit)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          throw std::runtime_error("node on port " + std::to_string(port) + " exited at start-up, status " +
                                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
        }
        if (Clock::now() >= deadline) throw std::runtime_error("node on port " + std::to_string(port) + " never answered");
        sleep_for(kPollPause);
      }
    } catch (...) {
      cleanUp();  // no destructor runs for a half-made object
      throw;
    }
  }

  ~NodeProcess() { cleanUp(); }

  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  int port() const { return port_; }
  unsigned id() const { return id_; }
  pid_t pid() const { return pid_; }

  std::optional<std::string> request(const std::string& target, milliseconds limit) const {
    return peer_request(port_, target, limit);
  }

  // SIGKILL, as a crash or a pulled plug would end it.
  void crash() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  struct StopResult {
    int status = -1;  // exit status, 128 + signal when killed by one
    bool forced = false;
    double ms = 0;
  };

  // SIGTERM (the node leaves the ring and hands its keys on), then SIGKILL
  // when it has not exited within kStopLimit.
  StopResult stop() {
    StopResult r;
    if (pid_ <= 0) return r;
    const auto start = Clock::now();
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    while (Clock::now() - start < kStopLimit) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(kPollPause);  // not interruptible: we are cleaning up
    }
    if (!ended) {
      r.forced = true;
      kill(pid_, SIGKILL);
      const auto kill_start = Clock::now();
      while (Clock::now() - kill_start < kKillLimit && !ended) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(kPollPause);
      }
    }
    r.ms = ms_between(start, Clock::now());
    if (ended) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return r;
  }

 private:
  void cleanUp() {
    if (pid_ > 0) stop();
    // A healthy node writes nothing to stderr; show what a troubled one said.
    std::ifstream err(dir_ + "/stderr.txt");
    std::string line;
    for (int shown = 0; shown < kStderrLinesShown && std::getline(err, line); ++shown) {
      std::fprintf(stderr, "node on port %d, stderr: %s\n", port_, line.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int port_;
  unsigned id_;
  std::string dir_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------- ring ---

class Ring {
 public:
  // Starts a node on each port, one after the other, each joined through the
  // first and each answering before the next one starts. With `settle`, the
  // ring formed so far must also have right pointers (bounded wait) before
  // the next node starts, so the last join meets a stable ring.
  Ring(const std::string& binary, const std::vector<int>& ports, bool settle = false) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
      nodes_.push_back(std::make_unique<NodeProcess>(binary, ports[i], i == 0 ? 0 : ports[0]));
      last_join_ = Clock::now();
      ids_.push_back(nodes_.back()->id());
      std::sort(ids_.begin(), ids_.end());
      if (settle && i + 1 < ports.size()) {
        const auto deadline = Clock::now() + kConvergeLimit;
        while (!pointersRight()) {
          if (Clock::now() >= deadline) throw std::runtime_error("ring did not settle between joins");
          sleep_for(kPollPause);
        }
      }
    }
  }

  ~Ring() { stop(); }

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  Clock::time_point lastJoin() const { return last_join_; }

  // Starts one more node on `port`, joined through node `through`.
  void join(const std::string& binary, int port, std::size_t through) {
    nodes_.push_back(std::make_unique<NodeProcess>(binary, port, nodes_[through]->port()));
    last_join_ = Clock::now();
    ids_.push_back(nodes_.back()->id());
    std::sort(ids_.begin(), ids_.end());
  }

  // Node `i` leaves (SIGTERM) and has exited; the ring is the others.
  NodeProcess::StopResult leave(std::size_t i) {
    const auto r = nodes_[i]->stop();
    ids_.erase(std::find(ids_.begin(), ids_.end(), nodes_[i]->id()));
    nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i));
    return r;
  }

  // Ends every node at once with SIGKILL (a large ring would take minutes
  // to leave one node after the other).
  void crashAll() {
    for (const auto& n : nodes_) n->crash();
    nodes_.clear();
    ids_.clear();
  }

  // Kills node `i` with SIGKILL; the ring is the other nodes from now on.
  void crash(std::size_t i) {
    nodes_[i]->crash();
    ids_.erase(std::find(ids_.begin(), ids_.end(), nodes_[i]->id()));
    nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  const std::vector<std::unique_ptr<NodeProcess>>& nodes() const { return nodes_; }

  // The node responsible for identifier t: the first node id at or after t
  // going round the ring (identifiers 0 to 512, then 0 again).
  unsigned owner(unsigned t) const {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), t);
    return it == ids_.end() ? ids_.front() : *it;
  }
  unsigned expectedSuccessor(unsigned id) const { return owner(id + 1); }
  unsigned expectedPredecessor(unsigned id) const {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    return it == ids_.begin() ? ids_.back() : *(it - 1);
  }

  // Every node's predecessor and successor (its lookup of id + 1, which it
  // answers from its successor pointer without asking anyone) are right.
  bool pointersRight() const {
    for (const auto& n : nodes_) {
      if (reply_id(n->request("/getpred", kPollRequestLimit)) != expectedPredecessor(n->id())) return false;
      const auto succ = n->request("/findsucc?id=" + std::to_string((n->id() + 1) % (kRingModulus + 1)), kPollRequestLimit);
      if (reply_id(succ) != expectedSuccessor(n->id())) return false;
    }
    return true;
  }

  // Every node answers the lookup of each of its nine finger targets
  // (id + 2^i mod 512) with the node responsible for it.
  bool lookupsRight() const {
    for (const auto& n : nodes_) {
      for (unsigned i = 0; i < kRingBits; ++i) {
        const unsigned target = (n->id() + (1u << i)) % kRingModulus;
        const auto reply = n->request("/findsucc?id=" + std::to_string(target), kPollRequestLimit);
        if (reply_id(reply) != owner(target)) return false;
      }
    }
    return true;
  }

  struct StopSummary {
    int clean = 0, failed = 0, forced = 0;
    double total_ms = 0;
  };

  // Stops from the highest identifier down: each leaving node hands its keys
  // to the lowest one, which stays, so every key moves only once.
  StopSummary stop() {
    StopSummary s;
    std::vector<NodeProcess*> order;
    for (const auto& n : nodes_) order.push_back(n.get());
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->id() > b->id(); });
    for (NodeProcess* n : order) {
      if (n->pid() <= 0) continue;
      const auto r = n->stop();
      (r.status == 0 ? s.clean : s.failed)++;
      if (r.forced) s.forced++;
      s.total_ms += r.ms;
    }
    nodes_.clear();  // removes the directories
    return s;
  }

 private:
  std::vector<std::unique_ptr<NodeProcess>> nodes_;
  std::vector<unsigned> ids_;
  Clock::time_point last_join_;
};

// --------------------------------------------------------- measurements ---

struct Options {
  std::string binary;
  std::vector<std::size_t> sizes = {4, 8, 16};
  std::size_t ops = 500;
  unsigned threads = 8;
  double load_seconds = 5;
  int idle_seconds = 60;
  bool long_run = false;
  bool settle = false;
  int long_seconds = 600;
  int base_port = 27000;
  std::string reference;  // opendht_reference program, or empty
  // --scale: rings of these sizes measured for settling, idle cost and
  // repairs, with our node and, when given, the node of --baseline beside it.
  std::vector<std::size_t> scale;
  std::string baseline;
  int server_port = 0;  // --server: the other server's port
  std::vector<pid_t> server_pids;
};

// What the summary table shows, per ring size.
struct RingFigures {
  double put_p50_ms = 0;
  double get_p50_ms = 0;
  double pairs_ops_s = 0;
  double concurrent_pairs_ops_s = 0;
  double get_ops_s = 0;
  double scraped_get_ops_s = 0;
  double requests_per_op = -1;
  std::optional<double> pointers_right_ms;
};
std::map<std::size_t, RingFigures> g_figures;
std::optional<ProcStatus> g_idle;

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank: the smallest sample with at least q of all at or below it.
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

std::string random_value(std::mt19937& rng) {
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string v(kValueSize, ' ');
  for (auto& c : v) c = kAlphabet[pick(rng)];
  return v;
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Polls until `condition` holds; the time from `since` to the end of the
// first pass that found it true, or nothing after kConvergeLimit.
std::optional<double> time_until(const std::function<bool()>& condition, Clock::time_point since) {
  while (Clock::now() - since < kConvergeLimit) {
    if (condition()) return ms_between(since, Clock::now());
    sleep_for(kPollPause);
  }
  return std::nullopt;
}

std::string seconds_or_not(const std::optional<double>& ms) {
  return ms ? fmt("%.2f s", *ms / 1000) : std::string("did not converge within 60 s");
}

// Operations the ring's nodes carried out, by the number of requests each
// sent to other nodes (GET /stats, "operations_by_peer_requests"), summed.
template <typename RingT>
std::vector<double> operation_hops(RingT& ring) {
  std::vector<double> sum;
  for (const auto& n : ring.nodes()) {
    const auto reply = n->request("/stats", kPollRequestLimit);
    const std::string name = "\"operations_by_peer_requests\":[";
    const std::size_t at = reply ? reply->find(name) : std::string::npos;
    if (at == std::string::npos) return {};
    std::istringstream counts(reply->substr(at + name.size()));
    double count = 0;
    for (std::size_t i = 0; counts >> count; ++i) {
      if (sum.size() <= i) sum.resize(i + 1, 0);
      sum[i] += count;
      if (counts.peek() != ',') break;
      counts.ignore();
    }
  }
  return sum;
}

void measure_ring(const Options& o, std::size_t size, int base_port) {
  const auto ports = pick_ports(base_port, size);
  std::printf("\n== ring of %zu nodes%s\n", size, o.settle ? ", each join after the ring settled" : "");
  const auto start = Clock::now();
  Ring ring(o.binary, ports, o.settle);
  std::string layout;
  for (const auto& n : ring.nodes()) layout += fmt(" %d:%u", n->port(), n->id());
  std::printf("nodes (port:id):%s\n", layout.c_str());
  std::printf("joins: %zu nodes started and answering in %.2f s\n", size, ms_between(start, ring.lastJoin()) / 1000);

  // Pointers first, then lookups, both timed from the last join.
  RingFigures& figures = g_figures[size];
  const auto pointers = time_until([&] { return ring.pointersRight(); }, ring.lastJoin());
  figures.pointers_right_ms = pointers;
  std::printf("successor/predecessor right: %s after the last join\n", seconds_or_not(pointers).c_str());
  const auto lookups = time_until([&] { return ring.lookupsRight(); }, ring.lastJoin());
  std::printf("lookups right (9 finger targets x %zu nodes): %s after the last join\n", size,
              seconds_or_not(lookups).c_str());

  // Sequential puts, then gets of the same keys, each through a random node.
  const std::vector<double> hops_before = operation_hops(ring);
  std::mt19937 rng(static_cast<unsigned>(size) * 7919u);
  std::uniform_int_distribution<std::size_t> pick_node(0, size - 1);
  std::vector<std::string> keys, values;
  std::vector<double> put_ms, get_ms;
  int put_failed = 0, get_wrong = 0;
  for (std::size_t i = 0; i < o.ops; ++i) {
    check_interrupt();
    keys.push_back("seq" + std::to_string(size) + "-" + std::to_string(i));
    values.push_back(random_value(rng));
    const auto& n = ring.nodes()[pick_node(rng)];
    const auto t0 = Clock::now();
    const auto reply =
        n->request("/put?key=" + NIMBRET::UTILS::url_encode(keys.back()) + "&value=" + NIMBRET::UTILS::url_encode(values.back()), kOpRequestLimit);
    put_ms.push_back(ms_between(t0, Clock::now()));
    if (!reply) put_failed++;
  }
  for (std::size_t i = 0; i < o.ops; ++i) {
    check_interrupt();
    const auto& n = ring.nodes()[pick_node(rng)];
    const auto t0 = Clock::now();
    const auto reply = n->request("/get?key=" + NIMBRET::UTILS::url_encode(keys[i]), kOpRequestLimit);
    get_ms.push_back(ms_between(t0, Clock::now()));
    if (!reply || *reply != values[i]) get_wrong++;
  }
  std::printf("sequential put (%zu, %zu-byte values): p50 %.3f ms, p99 %.3f ms, no reply %d\n", o.ops, kValueSize,
              percentile(put_ms, 0.50), percentile(put_ms, 0.99), put_failed);
  std::printf("sequential get (%zu): p50 %.3f ms, p99 %.3f ms, wrong or missing %d\n", o.ops, percentile(get_ms, 0.50),
              percentile(get_ms, 0.99), get_wrong);
  figures.put_p50_ms = percentile(put_ms, 0.50);
  figures.get_p50_ms = percentile(get_ms, 0.50);
  // Requests between nodes per client operation: every node counts the
  // operations it carried out (a forwarded one again at the node it
  // reached) by the requests it sent for them.
  const std::vector<double> hops_after = operation_hops(ring);
  if (!hops_before.empty() && hops_after.size() == hops_before.size()) {
    double requests = 0;
    std::string buckets;
    for (std::size_t i = 0; i < hops_after.size(); ++i) {
      const double d = hops_after[i] - hops_before[i];
      requests += d * static_cast<double>(i);
      buckets += fmt("%s%s: %.0f", i ? ", " : "", i + 1 == hops_after.size() ? fmt("%zu+", i).c_str() : fmt("%zu", i).c_str(), d);
    }
    figures.requests_per_op = requests / static_cast<double>(2 * o.ops);
    std::printf("requests between nodes per operation: %.2f (node-side operations by requests sent: %s)\n",
                figures.requests_per_op, buckets.c_str());
  } else {
    std::printf("requests between nodes per operation: not reported by these nodes\n");
  }

  // A put and a get of the same key, one pair after the other, each
  // through a random node: operations per second.
  {
    int wrong = 0;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < o.ops; ++i) {
      check_interrupt();
      const std::string key = "pair" + std::to_string(size) + "-" + std::to_string(i);
      const std::string value = random_value(rng);
      const auto put = ring.nodes()[pick_node(rng)]->request(
          "/put?key=" + NIMBRET::UTILS::url_encode(key) + "&value=" + NIMBRET::UTILS::url_encode(value), kOpRequestLimit);
      const auto got = ring.nodes()[pick_node(rng)]->request("/get?key=" + NIMBRET::UTILS::url_encode(key), kOpRequestLimit);
      if (!put || !put->empty() || !got || *got != value) wrong++;
    }
    const double secs = ms_between(t0, Clock::now()) / 1000;
    figures.pairs_ops_s = static_cast<double>(2 * o.ops) / secs;
    std::printf("sequential put+get pairs (%zu): %.0f ops/s, failed or wrong %d\n", o.ops, figures.pairs_ops_s, wrong);
  }

  // Throughput: o.threads clients, each through random nodes, for o.load_seconds;
  // first puts (over a bounded key set per thread), then gets of the
  // sequential keys, checked against their values.
  // kScrapedGets: the gets again while every node's /metrics is read once
  // a second, to show what counting and a scrape cost the request path.
  enum class Load { kPuts, kGets, kPairs, kScrapedGets };
  for (const Load load : {Load::kPuts, Load::kGets, Load::kPairs, Load::kScrapedGets}) {
    const bool puts = load == Load::kPuts;
    std::atomic<long> ok{0}, bad{0};
    std::vector<std::thread> clients;
    std::atomic<int> scrapes{0};
    std::atomic<bool> loading{true};
    std::thread scraper;
    if (load == Load::kScrapedGets) {
      scraper = std::thread([&] {
        while (loading) {
          for (const auto& n : ring.nodes()) {
            if (n->request("/metrics", kPollRequestLimit)) scrapes++;
          }
          for (int i = 0; i < 50 && loading; ++i) std::this_thread::sleep_for(milliseconds(20));
        }
      });
    }
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.load_seconds));
    for (unsigned t = 0; t < o.threads; ++t) {
      clients.emplace_back([&, t] {
        std::mt19937 trng(static_cast<unsigned>(size) * 131u + t);
        std::uniform_int_distribution<std::size_t> pick_peer(0, size - 1);
        std::uniform_int_distribution<std::size_t> pick_key(0, keys.size() - 1);
        const std::string value = random_value(trng);
        for (std::size_t i = 0; Clock::now() < until && !g_interrupted; ++i) {
          const auto& n = ring.nodes()[pick_peer(trng)];
          if (load == Load::kPairs) {
            // A put and then a get of the same key, through two random nodes.
            const std::string key = "tq" + std::to_string(t) + "-" + std::to_string(i % kKeysPerThread);
            const std::string fresh = value.substr(0, value.size() - 8) + fmt("%08zu", i % 100000000);
            const auto put = n->request(
                "/put?key=" + NIMBRET::UTILS::url_encode(key) + "&value=" + NIMBRET::UTILS::url_encode(fresh), kOpRequestLimit);
            const auto got = ring.nodes()[pick_peer(trng)]->request("/get?key=" + NIMBRET::UTILS::url_encode(key), kOpRequestLimit);
            const bool right = put && put->empty() && got && *got == fresh;
            (right ? ok : bad) += 2;
          } else if (puts) {
            const std::string key = "tp" + std::to_string(t) + "-" + std::to_string(i % kKeysPerThread);
            const auto reply =
                n->request("/put?key=" + NIMBRET::UTILS::url_encode(key) + "&value=" + NIMBRET::UTILS::url_encode(value), kOpRequestLimit);
            (reply ? ok : bad)++;
          } else {
            const std::size_t k = pick_key(trng);
            const auto reply = n->request("/get?key=" + NIMBRET::UTILS::url_encode(keys[k]), kOpRequestLimit);
            (reply && *reply == values[k] ? ok : bad)++;
          }
        }
      });
    }
    for (auto& c : clients) c.join();
    loading = false;
    if (scraper.joinable()) scraper.join();
    check_interrupt();
    const double secs = ms_between(t0, Clock::now()) / 1000;
    const char* name = load == Load::kPuts    ? "put"
                       : load == Load::kGets  ? "get"
                       : load == Load::kPairs ? "put+get pairs"
                                              : "get, /metrics of every node read each second";
    if (load == Load::kPairs) figures.concurrent_pairs_ops_s = static_cast<double>(ok) / secs;
    if (load == Load::kGets) figures.get_ops_s = static_cast<double>(ok) / secs;
    if (load == Load::kScrapedGets) {
      figures.scraped_get_ops_s = static_cast<double>(ok) / secs;
      std::printf("(%d scrapes answered)\n", scrapes.load());
    }
    std::printf("throughput %s (%u threads, %.1f s): %.0f ops/s, %s %ld\n", name, o.threads, secs,
                static_cast<double>(ok) / secs, puts ? "no reply" : "wrong or missing", bad.load());
  }

  const bool still = ring.pointersRight();
  std::printf("successor/predecessor still right after the load: %s\n", still ? "yes" : "no");

  // A crash: SIGKILL of one node, then the time until a sample of the
  // sequential pairs reads right through every survivor (only with copies
  // on other nodes, setting replicas), and until the survivors' pointers
  // are right again.
  if (size >= 3 && !keys.empty()) {
    const auto t0 = Clock::now();
    ring.crash(size / 2);
    const std::size_t step = std::max<std::size_t>(1, keys.size() / 50);
    auto readable = [&] {
      for (const auto& n : ring.nodes()) {
        for (std::size_t k = 0; k < keys.size(); k += step) {
          const auto reply = n->request("/get?key=" + NIMBRET::UTILS::url_encode(keys[k]), kOpRequestLimit);
          if (!reply || *reply != values[k]) return false;
        }
      }
      return true;
    };
    const auto right = time_until([&] { return ring.pointersRight(); }, t0);
    std::printf("after SIGKILL of one node: successor/predecessor right %s\n", seconds_or_not(right).c_str());
    std::optional<double> all_read;
    while (!all_read && Clock::now() - t0 < std::chrono::seconds(20)) {
      check_interrupt();
      if (readable()) all_read = ms_between(t0, Clock::now());
    }
    std::printf("after SIGKILL of one node: %zu sampled pairs readable through every survivor %s\n",
                (keys.size() + step - 1) / step, all_read ? fmt("after %.2f s", *all_read / 1000).c_str() : "not within 20 s");
  }
  const auto stopped = ring.stop();
  std::printf("stop (SIGTERM, highest id first): %d exited 0, %d otherwise, %d needed SIGKILL, %.2f s per node\n",
              stopped.clean, stopped.failed, stopped.forced, stopped.total_ms / 1000 / size);
  std::fflush(stdout);
}

// ---------------------------------------------------------------- scale ---

// What one large ring showed, for the side-by-side table.
struct ScaleFigures {
  std::optional<double> settle_ms, join_ms, kill_ms, leave_ms;
  double idle_requests = 0;  // requests the ring's nodes answered, per node per second (settled)
  double idle_cpu = 0;       // per cent of a core, per node (settled)
  double young_requests = 0;  // the same in the ring's second minute, while its nodes still learn one another
  long time_wait = 0;        // TCP sockets in TIME-WAIT on the machine at the end of the idle window
  double put_p50 = 0, put_p99 = 0, get_p50 = 0, get_p99 = 0, requests_per_op = -1;
  int wrong = 0;
};
std::map<std::pair<std::string, std::size_t>, ScaleFigures> g_scale;

// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Context switches (voluntary and not) of the threads of `pid` alive now.
long context_switches(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) n += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

// TCP sockets in TIME-WAIT with one end on a port of `ports` (the ring's
// own connections, not those of rings measured before).
long sockets_in_time_wait(const std::set<int>& ports) {
  long count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      if (!(f >> slot >> local >> remote >> state) || state != "06") continue;
      auto port_of = [](const std::string& end) { return static_cast<int>(std::strtol(end.c_str() + end.rfind(':') + 1, nullptr, 16)); };
      if (ports.count(port_of(local)) || ports.count(port_of(remote))) ++count;
    }
  }
  return count;
}

// Requests the ring's nodes answered so far (the "requests" of every
// node's /stats, summed): in a closed ring, the requests its nodes sent.
double requests_answered(const Ring& ring) {
  double sum = 0;
  for (const auto& n : ring.nodes()) {
    const auto reply = n->request("/stats", kPollRequestLimit);
    const std::string name = "\"requests\":{";
    const std::size_t at = reply ? reply->find(name) : std::string::npos;
    if (at == std::string::npos) continue;
    const std::string counts = reply->substr(at + name.size(), reply->find('}', at) - at - name.size());
    for (std::size_t colon = counts.find(':'); colon != std::string::npos; colon = counts.find(':', colon + 1)) {
      sum += std::strtod(counts.c_str() + colon + 1, nullptr);
    }
  }
  return sum;
}

void measure_scale(const std::string& label, const std::string& binary, std::size_t size, int base) {
  constexpr int kYoungSeconds = 60;   // the first window: a new ring's nodes still learn one another
  constexpr int kQuietSeconds = 150;  // the settled window starts this long after the last join
  constexpr int kIdleSeconds = 20;    // each window
  constexpr std::size_t kScaleOps = 200;
  ScaleFigures& f = g_scale[{label, size}];
  std::printf("\n== %s: ring of %zu nodes\n", label.c_str(), size);
  std::fflush(stdout);
  std::vector<int> ports = pick_ports(base, size + 1);
  const int spare = ports.back();
  ports.pop_back();
  const auto start = Clock::now();
  Ring ring(binary, ports);
  std::printf("joins: %zu nodes started and answering in %.2f s\n", size, ms_between(start, ring.lastJoin()) / 1000);
  f.settle_ms = time_until([&] { return ring.pointersRight(); }, ring.lastJoin());
  std::printf("successor/predecessor right: %s after the last start\n", seconds_or_not(f.settle_ms).c_str());

  // Requests and CPU of the whole ring over `window` seconds: per node per
  // second, and per cent of a core per node.
  auto idle_window = [&](int window_seconds, double& requests, double* cpu) {
    const double requests0 = requests_answered(ring);
    long ticks0 = 0;
    for (const auto& n : ring.nodes()) ticks0 += cpu_ticks(n->pid());
    const auto t0 = Clock::now();
    sleep_for(seconds(window_seconds));
    long ticks1 = 0;
    for (const auto& n : ring.nodes()) ticks1 += cpu_ticks(n->pid());
    const double window = ms_between(t0, Clock::now()) / 1000;
    requests = (requests_answered(ring) - requests0) / window / static_cast<double>(size);
    if (cpu != nullptr) {
      *cpu = 100.0 * static_cast<double>(ticks1 - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / window /
             static_cast<double>(size);
    }
  };
  // The ring's second minute, then a window after it settled.
  sleep_for(seconds(kYoungSeconds));
  idle_window(kIdleSeconds, f.young_requests, nullptr);
  sleep_for(seconds(kQuietSeconds - kYoungSeconds - kIdleSeconds));
  idle_window(kIdleSeconds, f.idle_requests, &f.idle_cpu);
  std::set<int> ringPorts;
  for (const auto& n : ring.nodes()) ringPorts.insert(n->port());
  f.time_wait = sockets_in_time_wait(ringPorts);
  std::printf("idle: %.2f requests per node per second %d to %d s after the last start; settled, %d to %d s after: "
              "%.2f requests per node per second, %.3f%% of a core per node, %ld of the ring's sockets in TIME-WAIT\n",
              f.young_requests, kYoungSeconds, kYoungSeconds + kIdleSeconds, kQuietSeconds, kQuietSeconds + kIdleSeconds,
              f.idle_requests, f.idle_cpu, f.time_wait);

  // Sequential puts and gets through random nodes (framed put: "+" is done).
  const std::vector<double> hops_before = operation_hops(ring);
  std::mt19937 rng(static_cast<unsigned>(size) * 31u);
  std::uniform_int_distribution<std::size_t> pick(0, size - 1);
  std::vector<double> put_ms, get_ms;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < kScaleOps; ++i) {
    values.push_back(random_value(rng));
    const auto t = Clock::now();
    const auto r = ring.nodes()[pick(rng)]->request("/put?key=scale" + std::to_string(i) + "&value=" + values.back(), kOpRequestLimit);
    put_ms.push_back(ms_between(t, Clock::now()));
    if (!r || !r->empty()) f.wrong++;
  }
  for (std::size_t i = 0; i < kScaleOps; ++i) {
    const auto t = Clock::now();
    const auto r = ring.nodes()[pick(rng)]->request("/get?key=scale" + std::to_string(i), kOpRequestLimit);
    get_ms.push_back(ms_between(t, Clock::now()));
    if (!r || *r != values[i]) f.wrong++;
  }
  f.put_p50 = percentile(put_ms, 0.5);
  f.put_p99 = percentile(put_ms, 0.99);
  f.get_p50 = percentile(get_ms, 0.5);
  f.get_p99 = percentile(get_ms, 0.99);
  const std::vector<double> hops_after = operation_hops(ring);
  if (!hops_before.empty() && hops_after.size() == hops_before.size()) {
    double requests = 0;
    for (std::size_t i = 0; i < hops_after.size(); ++i) requests += (hops_after[i] - hops_before[i]) * static_cast<double>(i);
    f.requests_per_op = requests / static_cast<double>(2 * kScaleOps);
  }
  std::printf("sequential put (%zu): p50 %.3f ms, p99 %.3f ms; get: p50 %.3f ms, p99 %.3f ms; wrong or failed %d; "
              "requests between nodes per operation %.2f\n",
              kScaleOps, f.put_p50, f.put_p99, f.get_p50, f.get_p99, f.wrong, f.requests_per_op);

  // A join into the idle ring, a crash of a tenth of the nodes, a leave.
  sleep_for(seconds(3));
  ring.join(binary, spare, size / 3);
  f.join_ms = time_until([&] { return ring.pointersRight(); }, ring.lastJoin());
  std::printf("one more node joins the idle ring: pointers right %s after it answered\n", seconds_or_not(f.join_ms).c_str());
  sleep_for(seconds(5));
  const std::size_t victims = std::max<std::size_t>(1, size / 10);
  const auto killed = Clock::now();
  for (std::size_t k = 0; k < victims; ++k) ring.crash((k * 7 + 1) % ring.nodes().size());
  f.kill_ms = time_until([&] { return ring.pointersRight(); }, killed);
  std::printf("SIGKILL of %zu nodes: pointers right %s after\n", victims, seconds_or_not(f.kill_ms).c_str());
  sleep_for(seconds(5));
  const auto left = Clock::now();
  const auto r = ring.leave(ring.nodes().size() / 2);
  f.leave_ms = time_until([&] { return ring.pointersRight(); }, left);
  std::printf("SIGTERM of one node (it leaves, exit %d after %.2f s): pointers right %s after the signal\n", r.status,
              r.ms / 1000, seconds_or_not(f.leave_ms).c_str());
  ring.crashAll();
  std::fflush(stdout);
}

void print_scale_summary(const Options& o) {
  if (g_scale.empty()) return;
  auto sec = [](const std::optional<double>& ms) { return ms ? fmt("%.2f s", *ms / 1000) : std::string("never"); };
  std::printf("\n== scale summary (%s beside %s, measured in this run)\n", "ours", o.baseline.empty() ? "nothing" : "baseline");
  std::printf("%-6s %-9s | %8s %8s %8s %8s | %9s %9s %8s %9s | %15s %15s | %6s\n", "nodes", "node", "settle", "join",
              "kill", "leave", "young req", "idle req", "idle cpu", "TIME-WAIT", "put p50/p99 ms", "get p50/p99 ms",
              "req/op");
  for (const auto& [key, f] : g_scale) {
    std::printf("%-6zu %-9s | %8s %8s %8s %8s | %9.2f %9.2f %7.3f%% %9ld | %7.2f/%-7.2f %7.2f/%-7.2f | %6.2f\n",
                key.second, key.first.c_str(), sec(f.settle_ms).c_str(), sec(f.join_ms).c_str(), sec(f.kill_ms).c_str(),
                sec(f.leave_ms).c_str(), f.young_requests, f.idle_requests, f.idle_cpu, f.time_wait, f.put_p50,
                f.put_p99, f.get_p50, f.get_p99, f.requests_per_op);
  }
  if (o.baseline.empty()) return;
  std::printf("ratios (ours / baseline; below 1 is better for every column):\n");
  for (std::size_t size : o.scale) {
    auto ours = g_scale.find({"ours", size}), base = g_scale.find({"baseline", size});
    if (ours == g_scale.end() || base == g_scale.end()) continue;
    auto ratio = [](const std::optional<double>& a, const std::optional<double>& b) {
      return a && b && *b > 0 ? fmt("%.2f", *a / *b) : std::string("-");
    };
    std::printf("%-6zu settle %s, join %s, kill %s, leave %s, idle requests %.3f, idle cpu %.3f, put p50 %.2f, get p50 %.2f\n",
                size, ratio(ours->second.settle_ms, base->second.settle_ms).c_str(),
                ratio(ours->second.join_ms, base->second.join_ms).c_str(), ratio(ours->second.kill_ms, base->second.kill_ms).c_str(),
                ratio(ours->second.leave_ms, base->second.leave_ms).c_str(),
                ours->second.idle_requests / std::max(base->second.idle_requests, 1e-9),
                ours->second.idle_cpu / std::max(base->second.idle_cpu, 1e-9), ours->second.put_p50 / base->second.put_p50,
                ours->second.get_p50 / base->second.get_p50);
  }
}

void print_status(const char* when, const ProcStatus& s) {
  std::printf("%-28s VmRSS %6ld KiB (%.2f MiB; anon %ld, file %ld), VmHWM %ld KiB, threads %d\n", when, s.rss_kib,
              static_cast<double>(s.rss_kib) / 1024, s.anon_kib, s.file_kib, s.hwm_kib, s.threads);
}

// A fresh ring of four nodes, left idle; one node (the second started, a
// joined node) is sampled at convergence, after o.idle_seconds and, with
// --long, after o.long_seconds.
void measure_idle(const Options& o, int base_port) {
  constexpr std::size_t kIdleRingSize = 4;
  std::printf("\n== idle node (ring of %zu, no client traffic)\n", kIdleRingSize);
  Ring ring(o.binary, pick_ports(base_port, kIdleRingSize));
  const auto converged = time_until([&] { return ring.pointersRight(); }, ring.lastJoin());
  std::printf("successor/predecessor right: %s after the last join\n", seconds_or_not(converged).c_str());
  const NodeProcess& n = *ring.nodes()[1];
  std::printf("sampled node: port %d, id %u, pid %d\n", n.port(), n.id(), static_cast<int>(n.pid()));
  const auto t0 = ring.lastJoin();
  print_status("at convergence:", read_status(n.pid()));
  std::fflush(stdout);

  auto wait_until_elapsed = [&](int secs) {
    while (Clock::now() - t0 < seconds(secs)) sleep_for(milliseconds(200));
  };
  wait_until_elapsed(o.idle_seconds);
  const ProcStatus at_idle = read_status(n.pid());
  g_idle = at_idle;
  print_status(fmt("after %d s:", o.idle_seconds).c_str(), at_idle);
  std::fflush(stdout);
  if (o.long_run) {
    wait_until_elapsed(o.long_seconds);
    const ProcStatus at_long = read_status(n.pid());
    print_status(fmt("after %d s:", o.long_seconds).c_str(), at_long);
    std::printf("growth from %d s to %d s: VmRSS %+ld KiB, threads %+d\n", o.idle_seconds, o.long_seconds,
                at_long.rss_kib - at_idle.rss_kib, at_long.threads - at_idle.threads);
  }
  std::printf("successor/predecessor still right: %s\n", ring.pointersRight() ? "yes" : "no");
  const auto stopped = ring.stop();
  std::printf("stop: %d exited 0, %d otherwise, %d needed SIGKILL\n", stopped.clean, stopped.failed, stopped.forced);
}

// ----------------------------------------------------------- server alone ---

// One request per connection from `clients` threads for `secs`: the
// requests answered a second, and the CPU time per request of `pids`.
struct ServerLoad {
  double per_second = 0;
  double cpu_us_per_request = 0;
  double switches_per_request = 0;  // of the threads alive at the end
  long failed = 0;
};

ServerLoad load_server(int port, const std::vector<pid_t>& pids, unsigned clients, double secs) {
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, failed{0};
  auto cpu = [&] {
    long t = 0;
    for (pid_t p : pids) t += cpu_ticks(p);
    return t;
  };
  auto switches = [&] {
    long n = 0;
    for (pid_t p : pids) n += context_switches(p);
    return n;
  };
  const long before = cpu();
  const long switchesBefore = switches();
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (unsigned i = 0; !stop; ++i) {
        const std::string target = "/get?key=missing" + std::to_string(c) + "x" + std::to_string(i % 1000) + "&checksum=0";
        const auto reply = loopback_post(port, target, milliseconds(2000), kMaxReply);
        const bool ok = reply && reply->size() >= 4 && reply->compare(reply->size() - 4, 4, "null") == 0;
        (ok ? answered : failed)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long ticks = cpu() - before;
  const long switched = switches() - switchesBefore;
  ServerLoad l;
  l.per_second = static_cast<double>(answered) / elapsed;
  l.failed = failed;
  if (answered > 0) l.switches_per_request = static_cast<double>(switched) / static_cast<double>(answered.load());
  if (answered > 0) l.cpu_us_per_request = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / static_cast<double>(answered.load()) * 1e6;
  return l;
}

void measure_server(const Options& o) {
  const int port = pick_ports(o.base_port, 1).front();
  NodeProcess node(o.binary, port, 0);
  std::printf("\n== a lone node (port %d) and the server on port %d, POST /get?key=<missing>&checksum=0, one request per connection, %.0f s per run\n",
              port, o.server_port, o.load_seconds);
  std::printf("| clients | other req/s | ours req/s | ratio | other CPU/req | ours CPU/req | ratio | other switches/req | ours switches/req |\n|---|---|---|---|---|---|---|---|---|\n");
  for (unsigned clients : {8u, 32u}) {
    const ServerLoad other = load_server(o.server_port, o.server_pids, clients, o.load_seconds);
    const ServerLoad ours = load_server(port, {node.pid()}, clients, o.load_seconds);
    std::printf("| %u | %.0f | %.0f | %.2f | %.1f us | %.1f us | %.2f | %.2f | %.2f |\n", clients, other.per_second,
                ours.per_second, ours.per_second / std::max(other.per_second, 1.0), other.cpu_us_per_request,
                ours.cpu_us_per_request, ours.cpu_us_per_request / std::max(other.cpu_us_per_request, 0.001),
                other.switches_per_request, ours.switches_per_request);
    if (other.failed + ours.failed > 0) std::printf("  (failed: other %ld, ours %ld)\n", other.failed, ours.failed);
    std::fflush(stdout);
  }
  node.stop();
}

// The reference's "reference NAME VALUE" lines, run as `command`.
std::map<std::string, double> run_reference(const std::string& command) {
  std::map<std::string, double> values;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return values;
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    char name[64];
    double value = 0;
    if (std::sscanf(line, "reference %63s %lf", name, &value) == 2) values[name] = value;
  }
  if (pclose(out) != 0) values["failed"] = 1;
  return values;
}

// One table of the headline figures, with the reference (OpenDHT) measured
// in the same run beside them where it has a counterpart.
void print_summary(const Options& o) {
  if (g_figures.empty()) return;
  const std::size_t size = g_figures.count(8) ? 8 : g_figures.begin()->first;
  const RingFigures& f = g_figures[size];
  std::map<std::string, double> ref, alone;
  if (!o.reference.empty()) {
    std::printf("\n== reference: %s (%zu nodes in one process, then one alone)\n", o.reference.c_str(), size);
    std::fflush(stdout);
    ref = run_reference(fmt("'%s' --nodes %zu --ops %zu --threads %u --seconds %.1f --idle 5", o.reference.c_str(), size,
                            o.ops, o.threads, o.load_seconds));
    alone = run_reference(fmt("'%s' --alone --idle 5", o.reference.c_str()));
    if (ref.count("failed") || ref.count("wrong") == 0 || ref["wrong"] > 0) std::printf("the reference run failed or read wrong values\n");
  }
  auto beside = [&](const std::map<std::string, double>& m, const char* name, const char* format, double ours,
                    bool higher_is_better) {
    if (!m.count(name)) return std::string("-");
    const double theirs = m.at(name);
    const double ratio = higher_is_better ? ours / theirs : theirs / ours;
    return fmt(format, theirs) + fmt(" (ours %.2fx as good)", ratio);
  };
  std::printf("\n== summary (ring of %zu unless said; reference measured in this run)\n", size);
  std::printf("%-48s | %-14s | %s\n", "measure", "nimbret-dht", "reference");
  std::printf("%-48s | %-14s | %s\n", "sequential put p50, random entry node", fmt("%.3f ms", f.put_p50_ms).c_str(),
              beside(ref, "put_p50_ms", "OpenDHT %.3f ms", f.put_p50_ms, false).c_str());
  std::printf("%-48s | %-14s | %s\n", "sequential get p50, random entry node", fmt("%.3f ms", f.get_p50_ms).c_str(),
              beside(ref, "get_p50_ms", "OpenDHT %.3f ms", f.get_p50_ms, false).c_str());
  std::printf("%-48s | %-14s | %s\n", "requests between nodes per operation",
              f.requests_per_op >= 0 ? fmt("%.2f", f.requests_per_op).c_str() : "-", "-");
  std::printf("%-48s | %-14s | %s\n", "sequential put+get pairs", fmt("%.0f ops/s", f.pairs_ops_s).c_str(),
              beside(ref, "pairs_ops_s", "OpenDHT %.0f ops/s", f.pairs_ops_s, true).c_str());
  std::printf("%-48s | %-14s | %s\n", fmt("%u clients, put+get pairs", o.threads).c_str(),
              fmt("%.0f ops/s", f.concurrent_pairs_ops_s).c_str(),
              beside(ref, "concurrent_pairs_ops_s", "OpenDHT %.0f ops/s", f.concurrent_pairs_ops_s, true).c_str());
  std::printf("%-48s | %-14s | %s\n", fmt("%u clients, gets; with /metrics read each second", o.threads).c_str(),
              fmt("%.0f ops/s", f.get_ops_s).c_str(),
              fmt("with scrapes: %.0f ops/s (%.2fx)", f.scraped_get_ops_s,
                  f.get_ops_s > 0 ? f.scraped_get_ops_s / f.get_ops_s : 0.0).c_str());
  for (const auto& [n, figures] : g_figures) {
    std::printf("%-48s | %-14s | %s\n", fmt("%zu nodes, last start -> pointers right", n).c_str(),
                seconds_or_not(figures.pointers_right_ms).c_str(), "-");
  }
  if (g_idle) {
    const double mib = static_cast<double>(g_idle->rss_kib) / 1024;
    std::string theirs = "-";
    if (alone.count("rss_kib")) theirs = fmt("OpenDHT one node %.1f MiB", alone["rss_kib"] / 1024);
    if (ref.count("rss_kib")) theirs += fmt("; %zu nodes in one process %.1f MiB", size, ref["rss_kib"] / 1024);
    std::printf("%-48s | %-14s | %s\n", "idle resident memory of a node",
                fmt("%.2f MiB, %d thr", mib, g_idle->threads).c_str(), theirs.c_str());
  }
}

// The first three fields of /proc/loadavg: other work on the machine skews
// every timing above, so the run says how busy the machine was.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: ring_tool --node PATH [--sizes 4,8,16] [--ops 500] [--threads 8] [--seconds 5]\n"
               "                 [--idle 60] [--long] [--long-seconds 600] [--base-port 27000] [--settle]\n"
               "                 [--setting KEY=VALUE]... [--reference PATH-OF-opendht_reference]\n"
               "                 [--new-connections]\n"
               "       ring_tool --node PATH --scale 32,64,128 [--baseline PATH-OF-ANOTHER-NODE]\n"
               "       ring_tool --node PATH --server PORT --server-pids PID,PID... [--seconds 5]\n"
               "       ring_tool --free-ports BASE COUNT\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--node") {
      o.binary = value();
    } else if (a == "--sizes") {
      o.sizes.clear();
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) o.sizes.push_back(std::stoul(item));
    } else if (a == "--ops") {
      o.ops = std::stoul(value());
    } else if (a == "--threads") {
      o.threads = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--seconds") {
      o.load_seconds = std::stod(value());
    } else if (a == "--idle") {
      o.idle_seconds = std::stoi(value());
    } else if (a == "--settle") {
      o.settle = true;
    } else if (a == "--new-connections") {
      g_keep = false;
    } else if (a == "--long") {
      o.long_run = true;
    } else if (a == "--long-seconds") {
      o.long_seconds = std::stoi(value());
    } else if (a == "--scale") {
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) o.scale.push_back(std::stoul(item));
    } else if (a == "--baseline") {
      o.baseline = std::filesystem::absolute(value()).string();
    } else if (a == "--reference") {
      o.reference = value();
    } else if (a == "--base-port") {
      o.base_port = std::stoi(value());
    } else if (a == "--server") {
      o.server_port = std::stoi(value());
    } else if (a == "--server-pids") {
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) o.server_pids.push_back(static_cast<pid_t>(std::stol(item)));
    } else if (a == "--setting") {
      const std::string kv = value();
      const auto eq = kv.find('=');
      if (eq == std::string::npos) usage("--setting takes KEY=VALUE");
      g_settings += kv.substr(0, eq) + " = " + kv.substr(eq + 1) + "\n";
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (o.binary.empty()) usage("--node is required");
  if (access(o.binary.c_str(), X_OK) != 0) usage(("not executable: " + o.binary).c_str());
  o.binary = std::filesystem::absolute(o.binary).string();  // the node runs in its own directory
  for (auto s : o.sizes)
    if (s < 2) usage("ring sizes must be at least 2");
  if (o.ops == 0 || o.threads == 0) usage("--ops and --threads must be positive");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--free-ports") {
    try {
      for (int port : pick_ports(std::stoi(argv[2]), std::stoul(argv[3]))) std::printf("%d %u\n", port, node_id(port));
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ring_tool: %s\n", e.what());
      return 1;
    }
  }
  const Options o = parse(argc, argv);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::printf("ring_tool: node %s, %u hardware threads, load average %s\n", o.binary.c_str(),
              std::thread::hardware_concurrency(), load_average().c_str());
  try {
    if (o.server_port != 0) {
      measure_server(o);
      return 0;
    }
    if (!o.scale.empty()) {
      // Ports below the kernel's range for outgoing connections; each ring
      // gets its own stretch.
      int base = 20000;
      for (auto size : o.scale) {
        if (!o.baseline.empty()) measure_scale("baseline", o.baseline, size, base);
        measure_scale("ours", o.binary, size, base + 1500);
        base += 3000;
      }
      print_scale_summary(o);
      std::printf("\nload average at the end: %s\n", load_average().c_str());
      return 0;
    }
    int base = o.base_port;
    for (auto size : o.sizes) {
      measure_ring(o, size, base);
      base += kPortsPerRing;
    }
    if (o.idle_seconds > 0) measure_idle(o, base);
    print_summary(o);
    std::printf("\nload average at the end: %s\n", load_average().c_str());
  } catch (const Interrupted&) {
    std::fprintf(stderr, "ring_tool: interrupted; nodes stopped\n");
    return 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ring_tool: %s\n", e.what());
    return 1;
  }
  return 0;
}
