// What the kernel says about this process, for /metrics: the figures every
// Prometheus client library exports under the same names.
#ifndef NIMBRET_UTILS_PROCESSFIGURES_H
#define NIMBRET_UTILS_PROCESSFIGURES_H

#include <cstdint>
#include <optional>

namespace NIMBRET {
namespace UTILS {

struct ProcessFigures {
  std::optional<double> startTimeSeconds;  // since the Unix epoch
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::uint64_t> virtualBytes;
  std::optional<std::uint64_t> openFds;
  double cpuSeconds = 0;  // user and system
};

// Read from /proc/self and getrusage; a figure the system does not give is
// left out.
ProcessFigures read_process_figures();

}  // namespace UTILS
}  // namespace NIMBRET

#endif  // NIMBRET_UTILS_PROCESSFIGURES_H
