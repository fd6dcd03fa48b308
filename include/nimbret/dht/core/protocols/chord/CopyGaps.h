// The node's pairs that a copy holder is known to lack: a put whose copy a
// holder did not take, or a comparison of copies that found the holder's
// copy missing or older and could not mend it. A pair counts until a later
// comparison with that holder finds it there. The record per holder is
// bounded; past the bound the count says "at least".
//
// Thread safety: every member may be called from any thread; one lock.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYGAPS_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYGAPS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class CopyGaps {
 public:
  static constexpr std::size_t kMaxPerHolder = 65536;

  // `holder` did not take the copy of `key`.
  void missed(uint32_t holder, const std::string& key);
  // A comparison with `holder`, begun at `began` (from begin()), ended:
  // it lacks exactly `lacking` of what it compared, and nothing else
  // recorded before the comparison began.
  uint64_t begin() const;
  void compared(uint32_t holder, uint64_t began, const std::set<std::string>& lacking);
  // Only these holders count from now on.
  void keepOnly(const std::vector<uint32_t>& holders);
  // Pairs some holder lacks.
  std::size_t pairs() const;

 private:
  mutable std::mutex mutex_;                                     // guards everything below
  std::map<uint32_t, std::map<std::string, uint64_t>> gaps_;    // holder -> key -> when recorded
  uint64_t sequence_ = 0;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYGAPS_H
