/*
 * Keeps the node's counters as atomics updated with relaxed ordering: requests by endpoint and by
 * other path, operation outcomes, requests sent per operation, and duration histograms. The
 * histograms share one fixed list of bounds in seconds. Readers get snapshot vectors, with
 * cumulative counts for histograms.
 */
#include "nimbret/dht/core/protocols/chord/NodeCounters.h"

#include <algorithm>
#include <cstring>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

// Bounds ascend in seconds. Bucket i counts durations at or below bounds[i], and one more bucket
// takes anything above 5 s.
const std::vector<double>& NodeCounters::durationBounds() {
  // A request a node answers itself takes tens of microseconds; one it
  // forwards, a millisecond or so; a put that flushes to an SD card, more.
  static const std::vector<double> bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                             0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5, 5};
  return bounds;
}

void DurationHistogram::add(std::chrono::steady_clock::duration took) {
  // A negative duration is counted as 0.
  const auto ns = std::max<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), 0);
  sumNs_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  const auto& bounds = NodeCounters::durationBounds();
  const double seconds = static_cast<double>(ns) / 1e9;
  // lower_bound picks the first bound at or above the value, so a duration equal to a bound lands
  // in that bound's bucket. For example, 0.0003 s goes to index 2 (0.0005) and 7 s goes to index
  // 15, the overflow bucket. The min keeps the index inside counts_.
  const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  counts_[std::min(bucket, counts_.size() - 1)].fetch_add(1, std::memory_order_relaxed);
}

std::vector<uint64_t> DurationHistogram::buckets() const {
  std::vector<uint64_t> cumulative;
  uint64_t sum = 0;
  // Gives bounds.size() + 1 running sums, the last being the total. Each count is loaded
  // separately, so concurrent adds may be partly seen.
  for (std::size_t i = 0; i <= NodeCounters::durationBounds().size(); ++i) {
    sum += counts_[i].load(std::memory_order_relaxed);
    cumulative.push_back(sum);
  }
  return cumulative;
}

const char* NodeCounters::label(Op op) {
  switch (op) {
    case Op::kPut: return "put";
    case Op::kGet: return "get";
    // Any op other than put or get is labelled remove.
    default: return "remove";
  }
}

const char* NodeCounters::label(Outcome outcome) {
  static const char* const kLabels[kOutcomes] = {"done", "partial", "found", "absent", "failed", "unknown"};
  // Indexed by the enum value, so these labels must stay in Outcome's order.
  return kLabels[static_cast<std::size_t>(outcome)];
}

const std::vector<const char*>& NodeCounters::otherPaths() {
  static const std::vector<const char*> paths = {"/stats", "/metrics", "/ring",           "/health", "/ready",
                                                 "/data",  "/ping",    "/pong",           "/requesthandler",
                                                 "/hash",  "/shutdown"};
  return paths;
}

void NodeCounters::countRequest(std::size_t endpoint, std::chrono::steady_clock::duration took) {
  // An endpoint index past kMaxEndpoints is not counted by endpoint, but its time still goes into
  // requestTimes_.
  if (endpoint < kMaxEndpoints) add(requests_[endpoint]);
  requestTimes_.add(took);
}

void NodeCounters::countOperation(int peerRequests) {
  // Negative counts go to bucket 0. Counts at or above kHopBuckets - 1 all share the last bucket.
  const auto bucket = static_cast<std::size_t>(std::max(peerRequests, 0));
  add(hops_[std::min(bucket, kHopBuckets - 1)]);
}

void NodeCounters::countOutcome(Op op, Outcome outcome, std::chrono::steady_clock::duration took) {
  add(outcomes_[static_cast<std::size_t>(op)][static_cast<std::size_t>(outcome)]);
  operationTimes_[static_cast<std::size_t>(op)].add(took);
}

void NodeCounters::countOtherRequest(const char* path) {
  const auto& paths = otherPaths();
  std::size_t i = 0;
  if (path != nullptr) {
    for (; i < paths.size(); ++i) {
      // "/data" stands for the listing and every file under it.
      if (std::strcmp(path, paths[i]) == 0 || (std::strcmp(paths[i], "/data") == 0 && std::strncmp(path, "/data/", 6) == 0)) {
        break;
      }
    }
  } else {
    // A null path, like an unmatched one, leaves i at paths.size(), the slot after the named
    // paths; the min keeps it inside otherRequests_.
    i = paths.size();
  }
  add(otherRequests_[std::min(i, otherRequests_.size() - 1)]);
}

std::vector<uint64_t> NodeCounters::otherRequests() const {
  std::vector<uint64_t> counts;
  // Returns one entry per named path plus a final one for everything else.
  for (std::size_t i = 0; i <= otherPaths().size(); ++i) counts.push_back(get(otherRequests_[i]));
  return counts;
}

std::vector<uint64_t> NodeCounters::operationHops() const {
  std::vector<uint64_t> counts;
  for (const auto& c : hops_) counts.push_back(get(c));
  return counts;
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
