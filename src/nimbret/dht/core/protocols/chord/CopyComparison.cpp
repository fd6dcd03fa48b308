// The comparison of a node's pairs with its holders' copies (see
// CopyComparison.h).
#include "nimbret/dht/core/protocols/chord/CopyComparison.h"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/dht/core/protocols/chord/Replicator.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

namespace {

constexpr std::size_t kSlices = CopyComparison::kSlices;

// The slice of (from, to] that identifier `id` falls in.
std::size_t slice_of(uint32_t id, uint32_t from, uint32_t to) {
  // A distance of 0 between `from` and `to` means the arc is the whole ring.
  const uint32_t span = ring_distance(from, to) == 0 ? kRingIdentifiers : ring_distance(from, to);
  // An identifier at distance d (1..span) goes to slice (d - 1) * kSlices / span; with 4 slices
  // and a span of 10, distances 1..3 fall in slice 0 and 4..5 in slice 1.
  return static_cast<std::size_t>(ring_distance(from, id) - 1) * kSlices / span;
}

// The bounds (from, to] of slice `i` of (from, to].
std::pair<uint32_t, uint32_t> slice_bounds(std::size_t i, uint32_t from, uint32_t to) {
  const uint32_t span = ring_distance(from, to) == 0 ? kRingIdentifiers : ring_distance(from, to);
  // The identifiers at distances d with (d - 1) * kSlices / span == i.
  auto first = [&](std::size_t k) {
    // The smallest distance whose slice is at least k, that is ceil(k * span / kSlices) + 1,
    // worked out in 64 bits so that k * span cannot overflow; with 4 slices and a span of 10,
    // first(1) = 3 + 1 = 4 and first(2) = 5 + 1 = 6.
    return static_cast<uint32_t>((static_cast<uint64_t>(k) * span + kSlices - 1) / kSlices) + 1;
  };
  const uint32_t lo = first(i), hi = first(i + 1) - 1;
  // Distances are turned back into identifiers; the lower bound is exclusive, so with from = 100
  // and slice 0 covering distances 1..3 the result is (100, 103].
  return {(from + lo - 1) % kRingIdentifiers, (from + hi) % kRingIdentifiers};
}

// An FNV-1a hash over the key bytes with the version folded in; inverting every bit for a
// tombstone makes a removal differ from a live pair that has the same version.
uint64_t entry_hash(const std::string& key, STORE::Version version, bool removed) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  h ^= static_cast<uint64_t>(version) * 0x9E3779B97F4A7C15ULL;
  h *= 1099511628211ULL;
  return removed ? ~h : h;
}

// Wall-clock nanoseconds, which `dropOldTombstones` compares directly against entry versions.
STORE::Version now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

CopyComparison::CopyComparison(ChordNode& node, NodeParts& parts, STORE::FileStore& store, const std::string& horizonFile) : node_(node), parts_(parts), store_(store) {
  // The horizon is kept in a file and raised whenever a tombstone is forgotten.
  horizon_.load(horizonFile);
}

std::vector<CopyComparison::SliceSum> CopyComparison::digest(STORE::FileStore& area, uint32_t from, uint32_t to,
                                                    std::vector<STORE::FileStore::Listed>* inRange) const {
  // Sums are combined with XOR, so the hash does not depend on the order in which entries are
  // listed, and both sides get equal sums for equal sets.
  std::vector<SliceSum> sums(kSlices);
  for (auto& e : area.listAll()) {
    const uint32_t id = node_.getIntSHA1(e.key);
    if (!in_half_open_arc(id, from, to)) continue;
    SliceSum& s = sums[slice_of(id, from, to)];
    ++s.count;
    s.hash ^= entry_hash(e.key, e.version, e.removed);
    // The caller reuses these listed entries for every slice, so the store is listed only once per
    // comparison.
    if (inRange != nullptr) inRange->push_back(std::move(e));
  }
  return sums;
}

std::string CopyComparison::digestText(const std::vector<SliceSum>& sums) {
  std::string text;
  // One "count hash" line per slice, in slice order; `compareOn` reads the holder's reply in that
  // same format.
  for (const SliceSum& s : sums) text += std::to_string(s.count) + " " + std::to_string(s.hash) + "\n";
  return text;
}

bool CopyComparison::checkOn(const NodePtr& holder, uint32_t from, uint32_t to, const Budget& budget) {
  // Taken before the comparison starts, so gaps that puts record while it runs survive `compared`.
  const uint64_t began = gaps_.begin();
  std::set<std::string> lacking;
  const bool finished = compareOn(holder, from, to, budget, lacking);
  if (finished) {
    gaps_.compared(holder->getId(), began, lacking);
  } else {
    // An unfinished comparison clears nothing; its failed keys only join the retries.
    for (const std::string& key : lacking) gaps_.missed(holder->getId(), key);
  }
  return finished;
}

bool CopyComparison::compareOn(const NodePtr& holder, uint32_t from, uint32_t to, const Budget& budget,
                                std::set<std::string>& lacking) {
  std::vector<STORE::FileStore::Listed> ours;
  const std::vector<SliceSum> mine = digest(store_, from, to, &ours);
  Request digest(node_.getIdentifier(), DIGEST);
  digest.addArg("from", std::to_string(from));
  digest.addArg("to", std::to_string(to));
  Exchange x = node_.ask(digest, holder, budget);
  // A reply that is a status line, rather than digest text, means the holder keeps no copies.
  if (!x.ok() || is_status_line(x.reply)) return false;  // silent, or a node that keeps no copies
  std::istringstream lines(x.reply);
  bool same = true;
  for (std::size_t i = 0; i < kSlices; ++i) {
    uint64_t count = 0, hash = 0;
    // A short or garbled digest ends the whole comparison as unfinished.
    if (!(lines >> count >> hash)) return false;
    if (count == mine[i].count && hash == mine[i].hash) continue;
    same = false;
    // The budget is checked before each costly slice listing, not before slices that are equal.
    if (budget.spent()) return false;
    const auto [lo, hi] = slice_bounds(i, from, to);
    if (!reconcileSlice(holder, lo, hi, ours, budget, lacking)) return false;
  }
  // Only a round in which every slice was equal before any repair counts as matched; a round that
  // had to repair leaves the previous match time in place.
  if (same) checks_.matched(holder->getId(), from, now_nanos());
  return true;
}

bool CopyComparison::reconcileSlice(const NodePtr& holder, uint32_t from, uint32_t to,
                               const std::vector<STORE::FileStore::Listed>& ours, const Budget& budget,
                               std::set<std::string>& lacking) {
  Request listing(node_.getIdentifier(), COPIES);
  listing.addArg("from", std::to_string(from));
  listing.addArg("to", std::to_string(to));
  Exchange x = node_.ask(listing, holder, budget);
  if (!x.ok() || is_status_line(x.reply)) return false;
  // Theirs: "VERSION K|R ENCODED-KEY" a line.
  std::map<std::string, std::pair<STORE::Version, bool>> theirs;
  std::istringstream lines(x.reply);
  // Lines past kMaxListedCopies are ignored; the slice stays unequal, and a later comparison goes
  // on with it.
  for (std::string line; std::getline(lines, line) && theirs.size() < kMaxListedCopies;) {
    std::istringstream f(line);
    long long version = 0;
    std::string kind, encoded;
    // Malformed lines, negative versions and unknown kinds are skipped.
    if (!(f >> version >> kind >> encoded) || version < 0 || (kind != "K" && kind != "R")) continue;
    theirs[NIMBRET::UTILS::url_decode(encoded)] = {version, kind == "R"};
  }
  std::map<std::string, const STORE::FileStore::Listed*> mineByKey;
  for (const auto& e : ours) {
    // `ours` spans the whole arc, so it is narrowed to this slice by hashing each key again.
    if (in_half_open_arc(node_.getIntSHA1(e.key), from, to)) mineByKey[e.key] = &e;
  }
  const STORE::Version horizon = horizon_.value();
  for (const auto& [key, e] : mineByKey) {
    auto t = theirs.find(key);
    // The holder already has this version or a newer one: there is nothing to send.
    if (t != theirs.end() && t->second.first >= e->version) continue;
    // Missing or older there: ours goes.
    if (auto entry = store_.entry(key)) {
      // Only a live pair that could not be sent is recorded as lacking; a tombstone that fails to
      // go is not. The counter below grows whether or not the send worked.
      if (!parts_.replicator->send(holder, key, *entry, budget) && !entry->removed) lacking.insert(key);
    }
    ++repairsSent_;
  }
  for (const auto& [key, t] : theirs) {
    auto m = mineByKey.find(key);
    if (m != mineByKey.end() && m->second->version >= t.first) continue;
    if (m == mineByKey.end() && t.first <= horizon) {
      // A key removed here so long ago that its tombstone is gone: the
      // copy is older than the removal.
      Request drop(node_.getIdentifier(), UNREPLICA);
      drop.addArg("key", key);
      // The reply to the drop is not checked.
      node_.ask(drop, holder, budget);
      continue;
    }
    // Missing or older here: theirs comes, and the newer one wins.
    Request fetch(node_.getIdentifier(), GETCOPY);
    fetch.addArg("key", key);
    Exchange got = node_.ask(fetch, holder, budget);
    // A failed fetch abandons the slice and, through `compareOn`, the whole comparison.
    if (!got.ok()) return false;
    if (auto copy = readCopy(got.reply)) {
      if (copy->removed) {
        store_.remove(key, copy->version);
      } else {
        store_.write(key, copy->value, copy->version);
      }
      ++repairsTaken_;
    }
  }
  return true;
}

void CopyComparison::check() {
  const uint32_t self = node_.getThisNode()->getId();
  const uint32_t pred = node_.getPredecessor()->getId();
  const std::vector<NodePtr> holders = parts_.replicator->holders();
  std::vector<uint32_t> holderIds;
  for (const NodePtr& h : holders) holderIds.push_back(h->getId());
  // Gaps kept for nodes that are no longer holders are pruned before the early return, so this
  // also happens while alone.
  gaps_.keepOnly(holderIds);
  if (pred == self || holders.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // Right away after a start or when the range changed; then one holder
  // every CopyChecks::kPeriod / holders, in turn.
  const NodePtr holder = checks_.due(holders, pred, now);
  if (!holder) return;
  const Budget budget = Budget::forMaintenance(node_.stopFd());
  // Taken so that the log line below reports only this round's repairs.
  const uint64_t sentBefore = repairsSent_, takenBefore = repairsTaken_;
  // A holder is marked as checked only after a comparison that finished.
  if (checkOn(holder, pred, self, budget)) checks_.checked(holder->getId(), pred);
  if (repairsSent_ > sentBefore || repairsTaken_ > takenBefore) {
    NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kInfo,
                             "copies compared with " + holder->toString() + ": " +
                                 std::to_string(repairsSent_ - sentBefore) + " made again there, " +
                                 std::to_string(repairsTaken_ - takenBefore) + " newer ones taken back");
  }
  dropOldTombstones(holders);
}

void CopyComparison::dropOldTombstones(const std::vector<NodePtr>& holders) {
  // A tombstone every holder has (its last comparison matched after the
  // removal) and older than the grace period is no longer needed: a copy
  // it once hid is gone everywhere.
  const STORE::Version now = now_nanos();
  STORE::Version everywhere = std::numeric_limits<STORE::Version>::max();
  // The oldest match time among the holders for the current range; one holder that never matched
  // yields 0, and the check below then stops.
  for (const NodePtr& h : holders) everywhere = std::min(everywhere, checks_.matchedAt(h->getId(), node_.getPredecessor()->getId()));
  // A tombstone must predate both the moment every holder had matched and now minus the grace
  // period; if every holder matched at 1000 and now minus grace is 800, tombstones below version
  // 800 go.
  const STORE::Version before = std::min(everywhere, now - kTombstoneGraceNs);
  if (before <= 0) return;
  for (const auto& e : store_.listAll()) {
    if (!e.removed || e.version >= before) continue;
    for (const NodePtr& h : holders) {
      Request drop(node_.getIdentifier(), UNREPLICA);
      drop.addArg("key", e.key);
      // Each holder is asked to drop its copy with a fresh budget, and the replies are not
      // checked.
      node_.ask(drop, h, Budget::forMaintenance(node_.stopFd()));
    }
    // The horizon is raised before the tombstone is forgotten, so a later comparison drops holder
    // copies at or below this version instead of fetching them back.
    horizon_.raise(e.version);
    store_.forgetTombstone(e.key, e.version);
  }
}

std::optional<STORE::Entry> CopyComparison::readCopy(const std::string& reply) {
  // A reply is a marker byte followed by a version: a value adds a newline and the value itself,
  // while an absent key ends after the version. Fewer than 2 bytes cannot carry any digits.
  if (reply.size() < 2 || (reply[0] != kFramedValue && reply[0] != kFramedAbsent)) return std::nullopt;
  const std::size_t end = reply[0] == kFramedValue ? reply.find('\n') : reply.size();
  const std::string digits = reply.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  // At most 19 digits, which is the most a positive int64_t can have.
  const std::optional<int64_t> version = NIMBRET::UTILS::read_decimal(digits, 19);
  if (!version) return std::nullopt;
  STORE::Entry e;
  e.version = *version;
  e.removed = reply[0] == kFramedAbsent;
  if (!e.removed) {
    if (end == std::string::npos) return std::nullopt;
    e.value = reply.substr(end + 1);
  }
  return e;
}

bool CopyComparison::settled() const {
  const uint32_t self = node_.getThisNode()->getId();
  if (node_.getSuccessor()->getId() == self) return true;  // alone: nothing to compare with
  const uint32_t pred = node_.getPredecessor()->getId();
  // Just started or joined, the predecessor not known yet: what is here
  // (copies kept from before a restart above all) may be old.
  if (pred == self) return false;
  const std::vector<NodePtr> holders = parts_.replicator->holders();
  // With no holders there is nothing that could be newer.
  return holders.empty() || checks_.settled(holders, pred);
}

std::optional<STORE::Entry> CopyComparison::newestWithHolders(const std::string& key, std::optional<STORE::Entry> here,
                                                        const Budget& budget) {
  // Holders are asked in turn while the budget lasts; each newer copy is written here and becomes
  // the version to beat for the next holder, so the newest copy found wins.
  for (const NodePtr& holder : parts_.replicator->holders()) {
    if (budget.spent()) break;
    Request fetch(node_.getIdentifier(), GETCOPY);
    fetch.addArg("key", key);
    Exchange x = node_.ask(fetch, holder, budget);
    if (!x.ok()) continue;
    auto copy = readCopy(x.reply);
    if (!copy || (here && here->version >= copy->version)) continue;
    // Newer there: it is the key, here too from now on.
    if (copy->removed) {
      store_.remove(key, copy->version);
    } else {
      store_.write(key, copy->value, copy->version);
    }
    here = std::move(copy);
  }
  return here;
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
