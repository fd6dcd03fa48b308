// The client side of the network-fault harness (scripts/chaos.sh), run in a
// network namespace of its own next to the nodes' namespaces:
//
//   chaos_tool workload --nodes IP,IP,... --seconds S --history FILE
//                       [--threads 6] [--phase-file FILE] [--port 12345]
//     Puts distinct keys with known values, overwrites some of them, removes
//     some and gets them back, through random nodes, for S seconds. Every
//     operation is recorded (start, end, node, outcome, phase) in FILE, one
//     per line.
//     The workload ends early when the phase file says "stop".
//   chaos_tool up --nodes IP,IP,... [--timeout 60] [--port 12345]
//     Waits until every listed node answers its predecessor query.
//   chaos_tool settle --nodes IP,IP,... [--timeout 60] [--port 12345]
//     Waits until every listed node's predecessor and successor are its
//     neighbours on the ring of the listed nodes; prints the seconds it took,
//     or fails when it does not happen in time.
//   chaos_tool check --nodes IP,IP,... --history FILE [--port 12345]
//     Reads every key of the history through three nodes and compares each
//     read with the acknowledged writes: a value missing or older than the
//     last acknowledged write is lost, a value put before an acknowledged
//     removal that no acknowledged put followed is resurrected, a value never
//     written is corrupt, a read that cannot be had is unavailable. Prints
//     the report (with the latency of each phase) and fails on any lost,
//     resurrected, corrupt or unavailable pair.
//
// Puts go through /store and removes through /erase, whose framed replies
// ("+" done, "*N of M: ..." done with a copy missing, "!REASON" not done)
// cannot be mistaken for a node that died while answering: the empty reply
// of the original /put means "stored", but so does a connection a killed
// or leaving node closed without a word (the first runs counted such puts
// as acknowledged). Reads during the run use the original /get; the checker
// reads with /fetch, whose framed reply tells an absent key from a read that
// failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/dht/core/transport/RingSecret.h"
#include "nimbret/dht/core/transport/http/HttpOperations.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "nimbret/utils/utils.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using NIMBRET::DHT::Status;

constexpr milliseconds kOpLimit{10000};    // a client gives up on one request after this
constexpr int kReadsPerKey = 3;            // nodes each key is read through by the checker
constexpr int kReadTries = 4;              // a failed read is tried again this often
constexpr milliseconds kRetryPause{500};

struct Options {
  std::vector<std::string> nodes;
  int port = 12345;
  int seconds = 60;
  int threads = 6;
  int timeout = 60;
  std::string history;
  std::string phaseFile;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "chaos_tool: %s\nsee the comment at the top of tests/net/chaos_tool.cpp\n", why.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--nodes") {
      std::stringstream list(value());
      for (std::string ip; std::getline(list, ip, ',');) o.nodes.push_back(ip);
    } else if (a == "--port") {
      o.port = std::stoi(value());
    } else if (a == "--seconds") {
      o.seconds = std::stoi(value());
    } else if (a == "--threads") {
      o.threads = std::stoi(value());
    } else if (a == "--timeout") {
      o.timeout = std::stoi(value());
    } else if (a == "--history") {
      o.history = value();
    } else if (a == "--phase-file") {
      o.phaseFile = value();
    } else {
      usage("unknown argument " + a);
    }
  }
  if (o.nodes.empty()) usage("--nodes is required");
  return o;
}

// The ring secret (from the file NIMBRET_SECRET_FILE names), or null.
std::shared_ptr<NIMBRET::DHT::CORE::TRANSPORT::RingSecret> ring_secret() {
  static const std::shared_ptr<NIMBRET::DHT::CORE::TRANSPORT::RingSecret> secret = [] {
    const char* file = std::getenv("NIMBRET_SECRET_FILE");
    if (file == nullptr || *file == '\0') return std::shared_ptr<NIMBRET::DHT::CORE::TRANSPORT::RingSecret>();
    std::string problem;
    auto loaded = NIMBRET::DHT::CORE::TRANSPORT::RingSecret::load(file, "", std::chrono::seconds(60), &problem,
                                                                   "NIMBRET_SECRET_FILE");
    if (!loaded) usage(problem);
    return loaded;
  }();
  return secret;
}

// One request (with the proof of the ring secret, if there is one);
// nothing when no reply came.
std::optional<std::string> request(const std::string& ip, int port, const std::string& target) {
  const auto secret = ring_secret();
  PostResult r = post_before(ip, port, secret ? secret->sign("POST", target, "") : target, "", Clock::now() + kOpLimit);
  if (!r.status.ok()) return std::nullopt;
  return r.reply;
}

double ms_since(Clock::time_point origin, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - origin).count();
}

// ---- history ----

// One operation as the client saw it.
struct Op {
  char kind;          // 'p' put, 'g' get, 'r' remove
  std::string key;
  std::string value;  // put: the value written; get: the value read
  std::string node;
  double start = 0, end = 0;  // ms since the workload began
  char outcome;       // put, remove: 'a' acknowledged, 'r' refused, 'n' no reply; get: 'v' value, 'x' absent, 'n' none
  std::string phase;
  std::string reply;  // put, remove not answered "+": the node's reply, for a reader of the history
};

void save(const std::vector<Op>& ops, const std::string& file) {
  std::ofstream out(file);
  for (const Op& o : ops) {
    out << o.kind << '\t' << o.key << '\t' << (o.value.empty() ? "-" : o.value) << '\t' << o.node << '\t' << o.start
        << '\t' << o.end << '\t' << o.outcome << '\t' << o.phase;
    if (!o.reply.empty()) out << '\t' << o.reply;
    out << '\n';
  }
}

std::vector<Op> load(const std::string& file) {
  std::vector<Op> ops;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream s(line);
    Op o;
    std::string kind, value, outcome;
    if (!(s >> kind >> o.key >> value >> o.node >> o.start >> o.end >> outcome >> o.phase)) continue;
    o.kind = kind[0];
    o.value = value == "-" ? "" : value;
    o.outcome = outcome[0];
    ops.push_back(o);
  }
  return ops;
}

// ---- workload ----

int workload(const Options& o) {
  if (o.history.empty()) usage("--history is required");
  const auto origin = Clock::now();
  const auto end = origin + std::chrono::seconds(o.seconds);
  std::mutex mu;  // guards ops, written
  std::vector<Op> ops;
  std::vector<std::string> written;  // keys put at least once
  std::atomic<int> nextKey{0};
  std::atomic<bool> done{false};
  std::atomic<bool> stopped{false};

  std::mutex phaseMu;  // guards phase
  std::string phase = "run";
  auto readPhase = [&] {
    if (o.phaseFile.empty()) return;
    std::ifstream in(o.phaseFile);
    std::string p;
    if (!(in >> p)) return;
    std::lock_guard<std::mutex> lock(phaseMu);
    phase = p;
    if (p == "stop") stopped = true;
  };
  readPhase();
  std::thread phaseWatcher([&] {
    while (!done) {
      readPhase();
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  auto currentPhase = [&] {
    std::lock_guard<std::mutex> lock(phaseMu);
    return phase;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + static_cast<unsigned>(std::time(nullptr)));
      for (int seq = 0; Clock::now() < end && !stopped; ++seq) {
        Op op;
        op.node = o.nodes[rng() % o.nodes.size()];
        op.phase = currentPhase();
        const unsigned roll = rng() % 100;
        std::string existing;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!written.empty()) existing = written[rng() % written.size()];
        }
        if (roll < 40 || existing.empty()) {
          op.kind = 'p';
          op.key = "ck" + std::to_string(nextKey++);
        } else if (roll < 55) {
          op.kind = 'p';
          op.key = existing;  // an overwrite
        } else if (roll < 60) {
          op.kind = 'r';
          op.key = existing;
        } else {
          op.kind = 'g';
          op.key = existing;
        }
        if (op.kind == 'p') op.value = op.key + "." + std::to_string(t) + "." + std::to_string(seq);
        op.start = ms_since(origin, Clock::now());
        std::optional<std::string> reply =
            op.kind == 'p'   ? request(op.node, o.port, "/store?key=" + op.key + "&value=" + op.value)
            : op.kind == 'r' ? request(op.node, o.port, "/erase?key=" + op.key)
                             : request(op.node, o.port, "/get?key=" + op.key);
        op.end = ms_since(origin, Clock::now());
        if (op.kind == 'p' || op.kind == 'r') {
          // Done, also with a copy missing ("*"), is acknowledged.
          // "?": sent on to a node that did not answer, so not known.
          op.outcome = !reply || reply->empty() || (*reply)[0] == '?' ? 'n'
                       : (*reply == "+" || (*reply)[0] == '*')      ? 'a'
                                                                     : 'r';
          if (reply && *reply != "+") {
            op.reply = reply->substr(0, 200);
            for (char& ch : op.reply) {
              if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
            }
          }
        } else if (!reply || reply->empty()) {
          // The workload never writes an empty value, and the original /get
          // cannot tell one from a node that died while answering: no answer.
          op.outcome = 'n';
        } else if (*reply == "null") {
          op.outcome = 'x';
        } else {
          op.outcome = 'v';
          op.value = *reply;
        }
        std::lock_guard<std::mutex> lock(mu);
        if (op.kind == 'p' && op.key != existing) written.push_back(op.key);
        ops.push_back(std::move(op));
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  phaseWatcher.join();
  save(ops, o.history);
  std::printf("%zu operations recorded\n", ops.size());
  return 0;
}

// ---- ring settling ----

int up(const Options& o) {
  const auto deadline = Clock::now() + std::chrono::seconds(o.timeout);
  for (const auto& ip : o.nodes) {
    while (request(ip, o.port, "/getpred").value_or("").empty()) {
      if (Clock::now() >= deadline) {
        std::printf("%s does not answer\n", ip.c_str());
        return 1;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  return 0;
}

unsigned id_of(const std::string& ip, int port) { return getIntSHA1(ip + std::to_string(port)); }

unsigned id_in(const std::optional<std::string>& reply) {
  return reply ? NIMBRET::DHT::CORE::NODE::Node(*reply).getId() : 9999;
}

bool ring_right(const Options& o) {
  std::vector<unsigned> ids;
  for (const auto& ip : o.nodes) ids.push_back(id_of(ip, o.port));
  std::vector<unsigned> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < o.nodes.size(); ++i) {
    auto at = static_cast<std::size_t>(std::find(sorted.begin(), sorted.end(), ids[i]) - sorted.begin());
    const unsigned succ = sorted[(at + 1) % sorted.size()];
    const unsigned pred = sorted[(at + sorted.size() - 1) % sorted.size()];
    if (id_in(request(o.nodes[i], o.port, "/getpred")) != pred) return false;
    if (id_in(request(o.nodes[i], o.port, "/findsucc?id=" + std::to_string((ids[i] + 1) % 513))) != succ) return false;
  }
  return true;
}

int settle(const Options& o) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(o.timeout);
  while (Clock::now() < deadline) {
    if (ring_right(o)) {
      std::printf("%.1f\n", std::chrono::duration<double>(Clock::now() - start).count());
      return 0;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::printf("not settled after %d s\n", o.timeout);
  return 1;
}

// ---- checking ----

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

int check(const Options& o) {
  if (o.history.empty()) usage("--history is required");
  const std::vector<Op> ops = load(o.history);
  std::map<std::string, std::vector<const Op*>> puts;  // by key
  std::map<std::string, std::vector<const Op*>> removes;  // by key, acknowledged only
  std::map<std::string, std::vector<const Op*>> maybeRemoves;  // by key, outcome unknown
  for (const Op& op : ops) {
    if (op.kind == 'p') puts[op.key].push_back(&op);
    if (op.kind == 'r' && op.outcome == 'a') removes[op.key].push_back(&op);
    // Unanswered (or answered "?"): it may have been carried out.
    if (op.kind == 'r' && op.outcome == 'n') maybeRemoves[op.key].push_back(&op);
  }

  // Reads during the run may be old, but never a value nobody wrote.
  int corrupt = 0, lost = 0, resurrected = 0, unavailable = 0, checked = 0;
  std::vector<std::string> examples;
  auto note = [&](const std::string& line) {
    if (examples.size() < 20) examples.push_back(line);
  };
  for (const Op& op : ops) {
    if (op.kind != 'g' || op.outcome != 'v') continue;
    bool known = false;
    for (const Op* p : puts[op.key]) known = known || p->value == op.value;
    if (!known) {
      ++corrupt;
      note("corrupt read during the run: " + op.key + " = " + op.value.substr(0, 40) + " via " + op.node);
    }
  }

  // An operation that got no answer may still take effect after the client
  // gave up on the reply (its request was on its way, or forwarded, when the
  // node that took it closed): until the operation's time limit, at most.
  auto lastEffect = [](const Op* op) {
    return op->outcome == 'n' ? op->start + static_cast<double>(kOpLimit.count()) : op->end;
  };

  std::mt19937 rng(42);
  for (const auto& [key, attempts] : puts) {
    // A value is current unless an acknowledged put or remove began after
    // its put's last effect; the key may be absent unless an acknowledged
    // put came after every acknowledged (or unanswered) remove's.
    const std::vector<const Op*>& gone = removes[key];
    bool mustExist = false;
    for (const Op* p : attempts) {
      if (p->outcome != 'a') continue;
      bool removedAfter = false;
      for (const Op* r : gone) removedAfter = removedAfter || r->end >= p->start;
      for (const Op* r : maybeRemoves[key]) removedAfter = removedAfter || lastEffect(r) >= p->start;
      mustExist = mustExist || !removedAfter;
    }
    auto laterPut = [&](const Op* p) {
      for (const Op* q : attempts) {
        if (q->outcome == 'a' && q->start > lastEffect(p)) return true;
      }
      return false;
    };
    auto laterRemove = [&](const Op* p) {
      for (const Op* r : gone) {
        if (r->start > lastEffect(p)) return true;
      }
      return false;
    };
    std::set<std::string> nodes;
    while (nodes.size() < std::min<std::size_t>(kReadsPerKey, o.nodes.size())) nodes.insert(o.nodes[rng() % o.nodes.size()]);
    for (const std::string& node : nodes) {
      ++checked;
      std::optional<std::string> reply;
      for (int t = 0; t < kReadTries; ++t) {
        reply = request(node, o.port, "/fetch?key=" + key);
        if (reply && (reply->rfind("=", 0) == 0 || *reply == "-")) break;
        reply.reset();
        std::this_thread::sleep_for(kRetryPause);
      }
      if (!reply) {
        ++unavailable;
        note("unavailable: " + key + " via " + node);
        continue;
      }
      if (*reply == "-") {
        if (mustExist) {
          ++lost;
          note("lost: " + key + " absent via " + node + " after an acknowledged put");
        }
        continue;
      }
      const std::string value = reply->substr(1);
      const Op* from = nullptr;
      for (const Op* p : attempts) {
        if (p->value == value) from = p;
      }
      if (from == nullptr) {
        ++corrupt;
        note("corrupt: " + key + " = " + value.substr(0, 40) + " via " + node);
      } else if (laterPut(from)) {
        ++lost;
        note("lost: " + key + " = " + value + " via " + node + ", older than an acknowledged put");
      } else if (laterRemove(from)) {
        ++resurrected;
        note("resurrected: " + key + " = " + value + " via " + node + ", put before an acknowledged remove");
      }
    }
  }

  std::printf("keys %zu, operations %zu, final reads %d\n", puts.size(), ops.size(), checked);
  std::printf("lost %d, resurrected %d, corrupt %d, unavailable %d\n", lost, resurrected, corrupt, unavailable);
  for (const auto& e : examples) std::printf("  %s\n", e.c_str());

  // Latency and failures per phase, in the order the phases came.
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> putMs, getMs;
  std::map<std::string, int> failedPuts, failedGets, allPuts, allGets;
  for (const Op& op : ops) {
    if (std::find(order.begin(), order.end(), op.phase) == order.end()) order.push_back(op.phase);
    const double ms = op.end - op.start;
    if (op.kind == 'r') continue;
    if (op.kind == 'p') {
      ++allPuts[op.phase];
      if (op.outcome == 'a') putMs[op.phase].push_back(ms);
      else ++failedPuts[op.phase];
    } else {
      ++allGets[op.phase];
      if (op.outcome == 'n') ++failedGets[op.phase];
      else getMs[op.phase].push_back(ms);
    }
  }
  std::printf("%-14s %7s %9s %9s %7s %9s %9s %7s\n", "phase", "puts", "p50 ms", "p99 ms", "failed", "gets",
              "p50 ms", "failed");
  for (const auto& ph : order) {
    std::printf("%-14s %7d %9.1f %9.1f %7d %9d %9.1f %7d\n", ph.c_str(), allPuts[ph], percentile(putMs[ph], 0.5),
                percentile(putMs[ph], 0.99), failedPuts[ph], allGets[ph], percentile(getMs[ph], 0.5), failedGets[ph]);
  }
  // Every pair has copies on other nodes, so after the faults healed a read
  // that cannot be had is a failure too.
  return lost == 0 && resurrected == 0 && corrupt == 0 && unavailable == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("a command is required: workload, settle or check");
  const std::string command = argv[1];
  const Options o = parse(argc, argv);
  if (command == "workload") return workload(o);
  if (command == "up") return up(o);
  if (command == "settle") return settle(o);
  if (command == "check") return check(o);
  usage("unknown command " + command);
}
