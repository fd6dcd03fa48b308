#include "nimbret/dht/utils/thread/StopSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::raise() {
  if (raised_.exchange(true) || fd_ < 0) return;
  std::uint64_t one = 1;
  // Never read back, so the descriptor stays readable for good.
  if (write(fd_, &one, sizeof one) < 0) {
    // Only a full counter fails, which one write cannot reach.
  }
}

bool StopSignal::sleepFor(std::chrono::milliseconds d) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + d;
  for (;;) {
    if (raised()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    if (fd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(left));
      continue;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(left));
    }
  }
}

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
