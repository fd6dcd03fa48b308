/*
 * Keeps, per holder, the keys whose copy did not reach it, with a retry schedule, and hands out
 * the retries that are due. Each gap is stamped with a number from `sequence_`; a `Due` carries
 * that stamp back, so `sent` removes a gap only if it was not recorded again in the meantime.
 * `compared`, called after a finished comparison, replaces a holder's gaps with what that
 * comparison found lacking, but keeps gaps stamped after the comparison began. Every member takes
 * `mutex_`.
 */
#include "nimbret/dht/core/protocols/chord/CopyGaps.h"

#include <algorithm>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

void CopyGaps::missed(uint32_t holder, const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& keys = gaps_[holder];
  // Past kMaxPerHolder new keys are dropped, but a key already present is still refreshed, which
  // gives it a new stamp and a full set of tries.
  if (keys.size() < kMaxPerHolder || keys.count(key) != 0) keys[key] = Gap{++sequence_, now + kFirstRetry, kRetries};
}

std::vector<CopyGaps::Due> CopyGaps::due(Clock::time_point now, std::size_t most) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Due> found;
  for (auto& [holder, keys] : gaps_) {
    for (auto& [key, gap] : keys) {
      if (found.size() >= most) return found;
      // Gaps added by `compared` have 0 tries, so they are never handed out here; they only count
      // in `pairs`.
      if (gap.tries <= 0 || gap.nextTry > now) continue;
      // The next one 500 ms later, then 1 s, 2 s, 4 s.
      gap.nextTry = now + kFirstRetry * (1 << (kRetries - gap.tries + 1));
      --gap.tries;
      found.push_back(Due{holder, key, gap.recorded});
    }
  }
  return found;
}

void CopyGaps::sent(const Due& copy) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto holder = gaps_.find(copy.holder);
  if (holder == gaps_.end()) return;
  auto gap = holder->second.find(copy.key);
  // A different stamp means the key was recorded again after this retry went out, so that newer
  // gap stays.
  if (gap != holder->second.end() && gap->second.recorded == copy.recorded) holder->second.erase(gap);
  if (holder->second.empty()) gaps_.erase(holder);
}

uint64_t CopyGaps::begin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sequence_;
}

void CopyGaps::compared(uint32_t holder, uint64_t began, const std::set<std::string>& lacking) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& keys = gaps_[holder];
  // What a put recorded while the comparison ran stays: the comparison may
  // have listed the holder's copies before that put.
  for (auto it = keys.begin(); it != keys.end();) {
    // Gaps stamped at or before the start of the comparison are settled by its result.
    it = it->second.recorded <= began ? keys.erase(it) : std::next(it);
  }
  for (const std::string& key : lacking) {
    if (keys.size() >= kMaxPerHolder) break;
    // `emplace` leaves in place a gap that was recorded during the comparison.
    keys.emplace(key, Gap{began, Clock::time_point(), 0});
  }
  if (keys.empty()) gaps_.erase(holder);
}

void CopyGaps::keepOnly(const std::vector<uint32_t>& holders) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = gaps_.begin(); it != gaps_.end();) {
    const bool kept = std::find(holders.begin(), holders.end(), it->first) != holders.end();
    it = kept ? std::next(it) : gaps_.erase(it);
  }
}

std::size_t CopyGaps::pairs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a single holder its own keys are already distinct; otherwise a key lacking on several
  // holders is counted once.
  if (gaps_.size() == 1) return gaps_.begin()->second.size();
  std::set<std::string> all;
  for (const auto& [holder, keys] : gaps_) {
    for (const auto& entry : keys) all.insert(entry.first);
  }
  return all.size();
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
