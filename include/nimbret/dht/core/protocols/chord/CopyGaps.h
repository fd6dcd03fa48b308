// The node's pairs that a copy holder is known to lack: a put or a removal
// whose copy a holder did not take, or a comparison of copies that found
// the holder's copy missing or older and could not mend it. A pair counts
// until it is sent again and taken, or a later comparison with that holder
// finds it there. What a write missed is offered for sending again after
// 250 ms, then after twice the wait each time, five times in all; the
// comparison of copies mends the rest. The record per holder is bounded;
// past the bound the count says "at least".
//
// Thread safety: every member may be called from any thread; one lock.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYGAPS_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYGAPS_H

#include <chrono>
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
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxPerHolder = 65536;
  static constexpr std::chrono::milliseconds kFirstRetry{250};
  static constexpr int kRetries = 5;

  // A copy to send again.
  struct Due {
    uint32_t holder;
    std::string key;
    uint64_t recorded;  // the record it answers, for sent()
  };

  // `holder` did not take the copy of `key` (`now`: when, for the retries).
  void missed(uint32_t holder, const std::string& key, Clock::time_point now = Clock::now());
  // Up to `most` copies whose next try is due at `now`; each is counted as
  // tried.
  std::vector<Due> due(Clock::time_point now, std::size_t most);
  // The holder took a copy sent again: its gap closes, unless the key
  // missed it again since.
  void sent(const Due& copy);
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
  struct Gap {
    uint64_t recorded = 0;      // when, in sequence_
    Clock::time_point nextTry;  // of sending it again
    int tries = kRetries;       // left; none for what a comparison found
  };

  mutable std::mutex mutex_;                             // guards everything below
  std::map<uint32_t, std::map<std::string, Gap>> gaps_;  // holder -> key -> its gap
  uint64_t sequence_ = 0;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_COPYGAPS_H
