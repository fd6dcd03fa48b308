/*
 * Holds an atomic horizon that only ever rises. It is read from the first line of a file, and each
 * rise is written back through a synced temporary file that is then renamed over it.
 */
#include "nimbret/dht/core/protocols/chord/RemovedHorizon.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

void RemovedHorizon::load(const std::string& path) {
  path_ = path;
  const std::vector<std::string> lines = NIMBRET::UTILS::read_from_file(path_);
  if (lines.empty()) return;
  // A missing file or an unreadable first line leaves the current value in place.
  if (const auto horizon = NIMBRET::UTILS::read_decimal(lines[0], 19)) value_ = *horizon;
}

void RemovedHorizon::raise(int64_t v) {
  int64_t old = value_.load();
  // A failed compare-exchange reloads old, and the loop stops as soon as v is no longer above it.
  while (v > old && !value_.compare_exchange_weak(old, v)) {
  }
  // There is no write when another thread has already reached v or more, or when no path was
  // loaded.
  if (v <= old || path_.empty()) return;
  const std::string temp = path_ + ".new";
  const std::string text = std::to_string(v) + "\n";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(temp.c_str(), path_.c_str()) != 0) unlink(temp.c_str());
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
