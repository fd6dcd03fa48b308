// What a node counts of its own work, for /stats and /metrics. Plain
// relaxed atomics: counting costs a few additions per request and never
// takes a lock; a reader sees each counter as of some recent moment.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODECOUNTERS_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODECOUNTERS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class NodeCounters {
 public:
  // Rows of the endpoint table that are counted (the table has fewer).
  static constexpr std::size_t kMaxEndpoints = 32;
  // Puts, gets and removes by requests sent to peers: 0, 1, 2, 3, more.
  static constexpr std::size_t kHopBuckets = 5;
  // Upper bounds of the request-duration buckets, in seconds.
  static const std::vector<double>& durationBounds();

  // A request answered through endpoint row `endpoint`, in `took`.
  void countRequest(std::size_t endpoint, std::chrono::steady_clock::duration took);
  void countOperation(int peerRequests);
  void countFailedOperation() { add(operationsFailed_); }
  void countLookupRequest() { add(lookupRequests_); }
  void countRepairedPeer() { add(peersRepaired_); }
  void countRound() { add(rounds_); }
  void countPeerRequest() { add(peerRequestsSent_); }

  uint64_t requests(std::size_t endpoint) const { return endpoint < kMaxEndpoints ? get(requests_[endpoint]) : 0; }
  // Cumulative counts per bound of durationBounds(), then the total.
  std::vector<uint64_t> durationBuckets() const;
  double durationSumSeconds() const { return static_cast<double>(get(durationSumNs_)) / 1e9; }
  std::vector<uint64_t> operationHops() const;
  uint64_t operationsFailed() const { return get(operationsFailed_); }
  uint64_t lookupRequests() const { return get(lookupRequests_); }
  uint64_t peersRepaired() const { return get(peersRepaired_); }
  uint64_t rounds() const { return get(rounds_); }
  uint64_t peerRequestsSent() const { return get(peerRequestsSent_); }

 private:
  using Counter = std::atomic<uint64_t>;
  static void add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  static uint64_t get(const Counter& c) { return c.load(std::memory_order_relaxed); }

  std::array<Counter, kMaxEndpoints> requests_{};
  std::array<Counter, 16> durations_{};  // per bucket (not cumulative); the last one past every bound
  Counter durationSumNs_{0};
  std::array<Counter, kHopBuckets> hops_{};
  Counter operationsFailed_{0};
  Counter lookupRequests_{0};
  Counter peersRepaired_{0};
  Counter rounds_{0};            // maintenance rounds run
  Counter peerRequestsSent_{0};  // requests sent to other nodes over the network
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_NODECOUNTERS_H
