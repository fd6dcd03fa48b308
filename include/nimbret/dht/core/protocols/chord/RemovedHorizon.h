// The version up to which the tombstones of removed keys have been dropped:
// a copy of a key not held here and no newer than it was removed, so it is
// not taken. Kept in a file of the save directory (written whole and
// flushed before it replaces the old record), so it survives a restart.
//
// Thread safety: value() from any thread; load() and raise() from one
// thread at a time (construction, then the maintenance thread).
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_REMOVEDHORIZON_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_REMOVEDHORIZON_H

#include <atomic>
#include <cstdint>
#include <string>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class RemovedHorizon {
 public:
  // Reads the record at `path` (none, or not a version: 0) and keeps it there.
  void load(const std::string& path);
  int64_t value() const { return value_.load(); }
  // Raises it to `v` when that is higher, in memory and on disk.
  void raise(int64_t v);

 private:
  std::string path_;
  std::atomic<int64_t> value_{0};
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_REMOVEDHORIZON_H
