// The reference beside ring_tool's figures: the same measurements made on
// OpenDHT (Debian's libopendht), the DHT a C++ user would otherwise pick.
// Its nodes run in this one process on 127.0.0.1 (UDP), every one
// bootstrapped from the first; the client calls the library directly, so
// it pays no HTTP exchange of its own (the nimbret figures include one).
//
// Usage: opendht_reference [--nodes 8] [--ops 300] [--threads 8] [--seconds 3] [--idle 5]
//        opendht_reference --alone [--idle 5]     (one node, for its memory)
// Prints one "reference NAME VALUE" line per measure for ring_tool to read,
// and fails when a get does not return what was put.
#include <opendht.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kValueSize = 100;
constexpr auto kOperationLimit = std::chrono::seconds(10);

struct Options {
  std::size_t nodes = 8;
  std::size_t ops = 300;
  unsigned threads = 8;
  double seconds = 3;
  int idle = 5;
  bool alone = false;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, std::strlen(field), field) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

std::string random_value(std::mt19937& rng) {
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<int> pick(0, 35);
  std::string v(kValueSize, ' ');
  for (auto& c : v) c = kAlphabet[pick(rng)];
  return v;
}

// A put acknowledged by the library (stored on the nodes it chose).
bool put(dht::DhtRunner& node, const std::string& key, const std::string& value) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  node.put(dht::InfoHash::get(key),
           std::make_shared<dht::Value>(reinterpret_cast<const uint8_t*>(value.data()), value.size()),
           [done](bool ok) { done->set_value(ok); });
  return result.wait_for(kOperationLimit) == std::future_status::ready && result.get();
}

// Whether a get finds `value` among the values stored under `key`.
bool get(dht::DhtRunner& node, const std::string& key, const std::string& value) {
  auto values = node.get(dht::InfoHash::get(key));
  if (values.wait_for(kOperationLimit) != std::future_status::ready) return false;
  for (const auto& v : values.get()) {
    if (v && std::string(v->data.begin(), v->data.end()) == value) return true;
  }
  return false;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "opendht_reference: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--nodes") o.nodes = std::strtoul(next(), nullptr, 10);
    else if (a == "--ops") o.ops = std::strtoul(next(), nullptr, 10);
    else if (a == "--threads") o.threads = static_cast<unsigned>(std::strtoul(next(), nullptr, 10));
    else if (a == "--seconds") o.seconds = std::strtod(next(), nullptr);
    else if (a == "--idle") o.idle = std::atoi(next());
    else if (a == "--alone") o.alone = true;
    else {
      std::fprintf(stderr, "usage: opendht_reference [--nodes N] [--ops N] [--threads N] [--seconds S] [--idle S] [--alone]\n");
      std::exit(2);
    }
  }
  if (o.nodes < 1 || o.ops < 1 || o.threads < 1) std::exit(2);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::size_t count = o.alone ? 1 : o.nodes;
  std::vector<std::unique_ptr<dht::DhtRunner>> nodes;
  for (std::size_t i = 0; i < count; ++i) {
    nodes.push_back(std::make_unique<dht::DhtRunner>());
    nodes.back()->run(0, {}, true);  // any free UDP port, no identity, its own thread
    if (i > 0) nodes.back()->bootstrap("127.0.0.1", std::to_string(nodes.front()->getBoundPort()));
  }
  // Kademlia fills its tables as it goes: the ring counts as started when
  // every node knows a good node (or after 20 s), and gets another second.
  const auto joined = Clock::now();
  while (count > 1 && Clock::now() - joined < std::chrono::seconds(20)) {
    bool all = true;
    for (const auto& n : nodes) all = all && n->getNodesStats(AF_INET).good_nodes > 0;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (count > 1) std::this_thread::sleep_for(std::chrono::seconds(1));

  int wrong = 0;
  if (!o.alone) {
    std::mt19937 rng(7919);
    std::uniform_int_distribution<std::size_t> pick(0, count - 1);
    // Sequential puts, then gets of the same keys, each through a random node.
    std::vector<std::string> keys, values;
    std::vector<double> put_ms, get_ms;
    for (std::size_t i = 0; i < o.ops; ++i) {
      keys.push_back("seq-" + std::to_string(i));
      values.push_back(random_value(rng));
      const auto t0 = Clock::now();
      wrong += put(*nodes[pick(rng)], keys.back(), values.back()) ? 0 : 1;
      put_ms.push_back(ms_since(t0));
    }
    for (std::size_t i = 0; i < o.ops; ++i) {
      const auto t0 = Clock::now();
      wrong += get(*nodes[pick(rng)], keys[i], values[i]) ? 0 : 1;
      get_ms.push_back(ms_since(t0));
    }
    std::printf("reference put_p50_ms %.3f\nreference get_p50_ms %.3f\n", percentile(put_ms, 0.5), percentile(get_ms, 0.5));

    // Put+get pairs, one after the other.
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < o.ops; ++i) {
      const std::string key = "pair-" + std::to_string(i), value = random_value(rng);
      wrong += put(*nodes[pick(rng)], key, value) && get(*nodes[pick(rng)], key, value) ? 0 : 1;
    }
    std::printf("reference pairs_ops_s %.0f\n", static_cast<double>(2 * o.ops) / (ms_since(t0) / 1000));

    // The same from o.threads clients at once, for o.seconds.
    std::atomic<long> ok{0}, bad{0};
    std::vector<std::thread> clients;
    t0 = Clock::now();
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    for (unsigned t = 0; t < o.threads; ++t) {
      clients.emplace_back([&, t] {
        std::mt19937 trng(131u + t);
        std::uniform_int_distribution<std::size_t> pick_node(0, count - 1);
        for (std::size_t i = 0; Clock::now() < until; ++i) {
          const std::string key = "tq" + std::to_string(t) + "-" + std::to_string(i), value = random_value(trng);
          const bool right = put(*nodes[pick_node(trng)], key, value) && get(*nodes[pick_node(trng)], key, value);
          (right ? ok : bad) += 2;
        }
      });
    }
    for (auto& c : clients) c.join();
    std::printf("reference concurrent_pairs_ops_s %.0f\n", static_cast<double>(ok) / (ms_since(t0) / 1000));
    wrong += static_cast<int>(bad / 2);
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.idle));
  std::printf("reference rss_kib %ld\nreference threads %ld\n", status_kib("VmRSS:"), status_kib("Threads:"));
  std::printf("reference wrong %d\n", wrong);
  std::fflush(stdout);
  for (auto& n : nodes) n->shutdown({}, true);
  for (auto& n : nodes) n->join();
  return wrong == 0 ? 0 : 1;
}
