/*
 * Holds two resumable queues of keys, each with its own cursor: keys to promote for a given
 * predecessor, and keys to copy to a set of holders. The caller starts a round with
 * `startPromotion` or `startCopying`, then pulls one key at a time until it gets null. A new
 * promotion round is due only once the queue is used up and either the predecessor changed or the
 * sweep interval passed. `startCopying` compares the old holders with the new ones: the newcomers
 * go into `copyTo_` and the departed into `dropFrom_`. None of these members take a lock.
 */
#include "nimbret/dht/core/protocols/chord/CopyWork.h"

#include <algorithm>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

namespace {

bool listed(const std::vector<CopyWork::NodePtr>& nodes, const CopyWork::NodePtr& n) {
  // Nodes are matched by identifier, not by pointer.
  return std::any_of(nodes.begin(), nodes.end(), [&](const CopyWork::NodePtr& m) { return m->getId() == n->getId(); });
}

}  // namespace

bool CopyWork::promotionDue(int predecessor, Clock::time_point now) const {
  return promoteAt_ >= promoteQueue_.size() && (predecessor != promotedFor_ || now >= nextSweep_);
}

void CopyWork::startPromotion(int predecessor, Clock::time_point now, std::vector<std::string> keys) {
  promotedFor_ = predecessor;
  nextSweep_ = now + kSweep;
  promoteQueue_ = std::move(keys);
  promoteAt_ = 0;
}

const std::string* CopyWork::nextToPromote() {
  return promoteAt_ < promoteQueue_.size() ? &promoteQueue_[promoteAt_++] : nullptr;
}

bool CopyWork::holdersChanged(const std::vector<NodePtr>& holders) const {
  // While a copy round is unfinished no change is reported, so a change is noticed once that round
  // ends.
  if (copyAt_ < copyQueue_.size()) return false;
  if (holders.size() != holders_.size()) return true;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    // The comparison goes by position, so the same holders in a different order count as a change.
    if (holders[i]->getId() != holders_[i]->getId()) return true;
  }
  return false;
}

void CopyWork::startCopying(const std::vector<NodePtr>& holders, std::vector<std::string> keys) {
  copyTo_.clear();
  for (const NodePtr& n : holders) {
    if (!listed(holders_, n)) copyTo_.push_back(n);
  }
  dropFrom_.clear();
  for (const NodePtr& n : holders_) {
    if (!listed(holders, n)) dropFrom_.push_back(n);
  }
  // Replaced only after both comparisons have used the old list.
  holders_ = holders;
  copyQueue_ = std::move(keys);
  copyAt_ = 0;
}

const std::string* CopyWork::nextToCopy() {
  return copyAt_ < copyQueue_.size() ? &copyQueue_[copyAt_++] : nullptr;
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
