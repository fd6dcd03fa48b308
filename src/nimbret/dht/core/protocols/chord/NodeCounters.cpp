#include "nimbret/dht/core/protocols/chord/NodeCounters.h"

#include <algorithm>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

const std::vector<double>& NodeCounters::durationBounds() {
  // A request a node answers itself takes tens of microseconds; one it
  // forwards, a millisecond or so; a put that flushes to an SD card, more.
  static const std::vector<double> bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                             0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5, 5};
  return bounds;
}

void NodeCounters::countRequest(std::size_t endpoint, std::chrono::steady_clock::duration took) {
  if (endpoint < kMaxEndpoints) add(requests_[endpoint]);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  add(durationSumNs_, static_cast<uint64_t>(std::max<long long>(ns, 0)));
  const auto& bounds = durationBounds();
  const double seconds = static_cast<double>(ns) / 1e9;
  const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  add(durations_[std::min(bucket, durations_.size() - 1)]);
}

void NodeCounters::countOperation(int peerRequests) {
  const auto bucket = static_cast<std::size_t>(std::max(peerRequests, 0));
  add(hops_[std::min(bucket, kHopBuckets - 1)]);
}

std::vector<uint64_t> NodeCounters::durationBuckets() const {
  std::vector<uint64_t> cumulative;
  uint64_t sum = 0;
  for (std::size_t i = 0; i <= durationBounds().size(); ++i) {
    sum += get(durations_[i]);
    cumulative.push_back(sum);
  }
  return cumulative;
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
