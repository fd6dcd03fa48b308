#include "nimbret/dht/utils/thread/Wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) close(fd_);
}

void Wakeup::ring() {
  if (fd_ < 0) return;
  std::uint64_t one = 1;
  if (write(fd_, &one, sizeof one) < 0) {
    // Only a full counter fails: a call is waiting then anyway.
  }
}

bool Wakeup::take() {
  if (fd_ < 0) return false;
  std::uint64_t calls = 0;
  return read(fd_, &calls, sizeof calls) == static_cast<ssize_t>(sizeof calls) && calls > 0;
}

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
