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

// Durations in the buckets of NodeCounters::durationBounds().
class DurationHistogram {
 public:
  void add(std::chrono::steady_clock::duration took);
  // Cumulative counts per bound, then the total.
  std::vector<uint64_t> buckets() const;
  double sumSeconds() const { return static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  std::array<std::atomic<uint64_t>, 16> counts_{};  // per bucket (not cumulative); the last one past every bound
  std::atomic<uint64_t> sumNs_{0};
};

class NodeCounters {
 public:
  // The operations counted by outcome, and their outcomes ("found" and
  // "absent" are a get's; "done", "partial" and "unknown" a put's or a
  // remove's; "failed" any one's).
  enum class Op { kPut, kGet, kRemove };
  enum class Outcome { kDone, kPartial, kFound, kAbsent, kFailed, kUnknown };
  static constexpr std::size_t kOps = 3;
  static constexpr std::size_t kOutcomes = 6;
  static const char* label(Op op);
  static const char* label(Outcome outcome);
  // Paths a node answers besides the peer endpoints, each its own label;
  // every other path counts as "other".
  static const std::vector<const char*>& otherPaths();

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
  void countOutcome(Op op, Outcome outcome, std::chrono::steady_clock::duration took);
  void countRoundTime(std::chrono::steady_clock::duration took) { roundTimes_.add(took); }
  // A request for a path that is not a peer endpoint.
  void countOtherRequest(const char* path);

  uint64_t requests(std::size_t endpoint) const { return endpoint < kMaxEndpoints ? get(requests_[endpoint]) : 0; }
  const DurationHistogram& requestTimes() const { return requestTimes_; }
  std::vector<uint64_t> operationHops() const;
  uint64_t operationsFailed() const { return get(operationsFailed_); }
  uint64_t lookupRequests() const { return get(lookupRequests_); }
  uint64_t peersRepaired() const { return get(peersRepaired_); }
  uint64_t rounds() const { return get(rounds_); }
  uint64_t peerRequestsSent() const { return get(peerRequestsSent_); }
  uint64_t outcomes(Op op, Outcome outcome) const {
    return get(outcomes_[static_cast<std::size_t>(op)][static_cast<std::size_t>(outcome)]);
  }
  const DurationHistogram& operationTimes(Op op) const { return operationTimes_[static_cast<std::size_t>(op)]; }
  const DurationHistogram& roundTimes() const { return roundTimes_; }
  // Requests per otherPaths() label, then "other".
  std::vector<uint64_t> otherRequests() const;

 private:
  using Counter = std::atomic<uint64_t>;
  static void add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  static uint64_t get(const Counter& c) { return c.load(std::memory_order_relaxed); }

  std::array<Counter, kMaxEndpoints> requests_{};
  DurationHistogram requestTimes_;
  std::array<std::array<Counter, kOutcomes>, kOps> outcomes_{};
  std::array<DurationHistogram, kOps> operationTimes_;
  DurationHistogram roundTimes_;
  std::array<Counter, 16> otherRequests_{};  // per otherPaths() label, then "other"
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
