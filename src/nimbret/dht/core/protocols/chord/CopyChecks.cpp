/*
 * Tracks, per holder identifier, whether a comparison of copies over the current range has
 * finished and when one last found every slice equal, and paces those comparisons. Each record is
 * tagged with the range start `from`, and a record with a different tag is reset before use, so a
 * new predecessor voids all earlier results without a clear. `due` hands out holders in turn: at
 * once while any holder lacks a finished check for `from`, otherwise only after the period divided
 * by the holder count has passed. Every member takes `mutex_`.
 */
#include "nimbret/dht/core/protocols/chord/CopyChecks.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

std::shared_ptr<NODE::Node> CopyChecks::due(const std::vector<std::shared_ptr<NODE::Node>>& holders, uint32_t from,
                                            Clock::time_point now) {
  if (holders.empty()) return nullptr;
  // `settled` locks `mutex_` itself and std::mutex is not recursive, so it must run before the
  // lock below is taken.
  const bool allChecked = settled(holders, from);
  std::lock_guard<std::mutex> lock(mutex_);
  if (allChecked && now < next_) return nullptr;
  // With 4 holders the next pick comes kPeriod / 4 later, so each holder is visited about once per
  // kPeriod.
  next_ = now + kPeriod / static_cast<int>(holders.size());
  // `cursor_` keeps counting across calls; the modulo still lands inside the list when the holder
  // count changes.
  return holders[cursor_++ % holders.size()];
}

void CopyChecks::checked(uint32_t holder, uint32_t from) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& s = states_[holder];
  // A record for an older range start is voided: its check does not count for the new range.
  if (s.from != from) s = State{from, false, 0};
  s.checked = true;
}

void CopyChecks::matched(uint32_t holder, uint32_t from, int64_t at) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& s = states_[holder];
  if (s.from != from) s = State{from, false, 0};
  s.matchedAt = at;
}

bool CopyChecks::settled(const std::vector<std::shared_ptr<NODE::Node>>& holders, uint32_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& h : holders) {
    auto it = states_.find(h->getId());
    if (it == states_.end() || it->second.from != from || !it->second.checked) return false;
  }
  return true;
}

int64_t CopyChecks::matchedAt(uint32_t holder, uint32_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = states_.find(holder);
  // 0 stands for never matched over this range, which keeps `dropOldTombstones` from dropping
  // anything.
  return it == states_.end() || it->second.from != from ? 0 : it->second.matchedAt;
}

void CopyChecks::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.clear();
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
