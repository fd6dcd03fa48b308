// A node's copies: the pairs it is responsible for are copied to its next
// replicas - 1 successors (its holders) with every write, again when the
// holders change, and compared with each holder's copies every
// CopyChecks::kPeriod, differences repaired both ways (the newer version wins), so
// copies that were lost, refused or overtaken come back. Removals travel as
// tombstones, dropped once every holder has them and a grace period passed.
//
// The comparison: the holder sums up its copies of the node's range in 16
// slices of identifiers (a count and a hash of keys and versions each,
// /digest); only slices that differ are listed key by key (/copies), and a
// key newer there is fetched (/getcopy). A settled ring exchanges one small
// request per holder and period.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

StoreOutcome ChordNode::withCopies(int code, const std::string& key, const std::string* value,
                                   STORE::StoreResult stored, bool stamped, const Budget& budget) {
  Copies c = replicate(code, key, value, stored.version, budget);
  if (stamped && c.newer && *c.newer >= stored.version) {
    // A holder keeps a newer version (another node stamped it, with a clock
    // ahead of ours): this write, the last one, goes above it.
    const STORE::Version above = *c.newer == std::numeric_limits<STORE::Version>::max() ? *c.newer : *c.newer + 1;
    STORE::StoreResult again = code == REPLICA ? store->write(key, *value, above) : store->remove(key, above);
    if (again.ok() && !again.keptNewer) c = replicate(code, key, value, again.version, budget);
  }
  StoreOutcome outcome;
  outcome.held = c.held;
  if (!c.problem.empty()) {
    outcome.partial = true;
    outcome.problem = c.problem;
  }
  return outcome;
}

std::vector<NodePtr> ChordNode::replicaHolders() const {
  // The successor first, also in the moment before the list follows it.
  std::vector<NodePtr> holders;
  const uint32_t self = getThisNode()->getId();
  NodePtr succ = getSuccessor();
  if (succ->getId() != self) holders.push_back(succ);
  for (const NodePtr& n : getSuccessorList()) {
    if (static_cast<int>(holders.size()) >= replicaCount - 1) break;
    if (n->getId() == self || std::any_of(holders.begin(), holders.end(), [&](const NodePtr& h) { return h->getId() == n->getId(); })) {
      continue;
    }
    // Only nodes past the successor: a list entry before it is stale.
    if (!holders.empty() && !in_open_arc(n->getId(), holders.back()->getId(), self)) continue;
    holders.push_back(n);
  }
  if (static_cast<int>(holders.size()) > replicaCount - 1) holders.resize(static_cast<std::size_t>(std::max(replicaCount - 1, 0)));
  return holders;
}

ChordNode::Copies ChordNode::replicate(int code, const std::string& key, const std::string* value,
                                       STORE::Version version, const Budget& budget) {
  struct One {
    bool stored = false;
    std::string problem;
    std::optional<STORE::Version> newer;
    bool oldProtocol = false;  // a node that keeps no copies
  };
  // One holder: stored, kept a newer version, or the problem when it
  // answered and did not take it.
  auto askOne = [&](const NodePtr& holder) -> One {
    Request request(getIdentifier(), code);
    request.addArg("key", key);
    if (value != nullptr) request.addArg("value", *value);
    request.addArg("version", std::to_string(version));
    Exchange x = ask(request, holder, budget);
    if (x.outcome == Exchange::kSilent) return {};  // not reachable now: the comparison of copies makes it later
    if (x.tooLarge) {
      // Like a hand-over, a copy cannot exceed a peer's request limit.
      NIMBRET::UTILS::report_problem("copy too large", "no copy of " + key + " on other nodes: " + x.problem);
      return {};
    }
    if (x.outcome == Exchange::kNotSent) return {false, x.problem, std::nullopt};
    if (is_status_line(x.reply)) return {false, {}, std::nullopt, true};
    if (x.reply == "+") return {true, {}, std::nullopt};
    if (!x.reply.empty() && x.reply[0] == kFramedNewer) {
      if (const auto newer = NIMBRET::UTILS::read_decimal(x.reply.substr(1), 19)) return {true, {}, *newer};
    }
    const std::string why = x.reply.size() > 1 && x.reply[0] == kFramedFailure ? x.reply.substr(1) : x.reply;
    return {false, "the copy on " + holder->getIp() + ":" + std::to_string(holder->getPort()) + " was not stored: " + why,
            std::nullopt};
  };
  auto copyOne = [&](const NodePtr& holder) -> One {
    One one = askOne(holder);
    // Till the comparison of copies makes it, the pair lacks this copy.
    if (code == REPLICA && !one.stored && !one.oldProtocol) copyGaps.missed(holder->getId(), key);
    return one;
  };
  // Every holder flushes its copy to its disk: they are asked at once, so
  // a put waits for the slowest copy rather than for all of them in turn.
  const std::vector<NodePtr> holders = replicaHolders();
  std::vector<std::future<One>> others;
  std::vector<One> results;
  for (std::size_t i = 1; i < holders.size(); ++i) {
    try {
      others.push_back(std::async(std::launch::async, copyOne, holders[i]));
    } catch (const std::system_error&) {
      results.push_back(copyOne(holders[i]));  // no thread to spare: this one in turn
    }
  }
  if (!holders.empty()) results.push_back(copyOne(holders.front()));
  for (auto& other : others) results.push_back(other.get());
  Copies c;
  c.holders = static_cast<int>(holders.size());
  for (const One& one : results) {
    if (one.stored) ++c.held;
    if (!one.problem.empty()) c.problem = one.problem;
    if (one.newer && (!c.newer || *one.newer > *c.newer)) c.newer = one.newer;
  }
  return c;
}

void ChordNode::tendReplicas() {
  const uint32_t self = getThisNode()->getId();
  const uint32_t pred = getPredecessor()->getId();
  const auto now = std::chrono::steady_clock::now();
  auto mine = [&](const std::string& name) {
    return pred != self && in_half_open_arc(getIntSHA1(name), pred, self);
  };
  // New work: the copies to look at when the predecessor changed (or every
  // 10 s), and the keys to copy when the holders changed.
  if (pred != self && copyWork.promotionDue(static_cast<int>(pred), now)) {
    std::vector<std::string> keys;
    for (const auto& e : replicaStore->listAll()) keys.push_back(e.key);
    copyWork.startPromotion(static_cast<int>(pred), now, std::move(keys));
  }
  const std::vector<NodePtr> holders = replicaHolders();
  if (copyWork.holdersChanged(holders)) copyWork.startCopying(holders, listHeld());
  // A slice of the work each round, so that the round's own steps (and so
  // the ring) are not held up by thousands of copies.
  const auto sliceEnd = now + kCopySlice;
  std::size_t promoted = 0;
  while (std::chrono::steady_clock::now() < sliceEnd && !stopping()) {
    const std::string* queued = copyWork.nextToPromote();
    if (queued == nullptr) break;
    const std::string& name = *queued;
    if (!mine(name)) continue;
    // The copy of a key this node is now responsible for becomes its own
    // (a newer one already held stays) and goes out to its own holders.
    auto copy = replicaStore->entry(name);
    if (!copy) continue;
    const Budget budget = Budget::forOperation(stopFd());
    const StoreOutcome done =
        copy->removed ? removeHeld(name, budget, copy->version) : writeHeld(name, copy->value, copy->version, budget);
    if (!done.done) continue;
    ++promoted;
    // Dropped unless it changed meanwhile.
    if (copy->removed) {
      replicaStore->forgetTombstone(name, copy->version);
    } else {
      replicaStore->finishHandOver(name, true, copy->version);
    }
  }
  if (promoted > 0) {
    NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kInfo,
                             "took over " + std::to_string(promoted) + " pair" + (promoted == 1 ? "" : "s") +
                                 " of the range (" + std::to_string(pred) + ", " + std::to_string(self) +
                                 "] from the copies kept here");
  }
  while (std::chrono::steady_clock::now() < sliceEnd && !stopping()) {
    const std::string* queued = copyWork.nextToCopy();
    if (queued == nullptr) break;
    const std::string& name = *queued;
    if (!mine(name)) continue;
    auto e = store->entry(name);
    if (!e) continue;
    for (const NodePtr& holder : copyWork.copyTo()) sendCopy(holder, name, *e, Budget::forMaintenance(stopFd()));
    // Former holders drop their copies of this node's pairs.
    for (const NodePtr& former : copyWork.dropFrom()) {
      Request request(getIdentifier(), UNREPLICA);
      request.addArg("key", name);
      ask(request, former, Budget::forMaintenance(stopFd()));  // a silent one keeps a copy it no longer needs
    }
  }
}

bool ChordNode::sendCopy(const NodePtr& holder, const std::string& key, const STORE::Entry& e, const Budget& budget) {
  Request request(getIdentifier(), e.removed ? UNREPLICA : REPLICA);
  request.addArg("key", key);
  if (!e.removed) request.addArg("value", e.value);
  request.addArg("version", std::to_string(e.version));
  const Exchange x = ask(request, holder, budget);
  return x.ok() && (x.reply == "+" || (!x.reply.empty() && x.reply[0] == kFramedNewer));
}

// ------------------------------------------------------------------------
// The comparison of copies.

namespace {

constexpr std::size_t kSlices = 16;

// A holder's answer to /getcopy; nothing when it holds neither.
std::optional<STORE::Entry> read_copy(const std::string& reply) {
  if (reply.size() < 2 || (reply[0] != kFramedValue && reply[0] != kFramedAbsent)) return std::nullopt;
  const std::size_t end = reply[0] == kFramedValue ? reply.find('\n') : reply.size();
  const std::string digits = reply.substr(1, end == std::string::npos ? std::string::npos : end - 1);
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

// The slice of (from, to] that identifier `id` falls in.
std::size_t slice_of(uint32_t id, uint32_t from, uint32_t to) {
  const uint32_t span = ring_distance(from, to) == 0 ? kRingIdentifiers : ring_distance(from, to);
  return static_cast<std::size_t>(ring_distance(from, id) - 1) * kSlices / span;
}

// The bounds (from, to] of slice `i` of (from, to].
std::pair<uint32_t, uint32_t> slice_bounds(std::size_t i, uint32_t from, uint32_t to) {
  const uint32_t span = ring_distance(from, to) == 0 ? kRingIdentifiers : ring_distance(from, to);
  // The identifiers at distances d with (d - 1) * kSlices / span == i.
  auto first = [&](std::size_t k) {
    return static_cast<uint32_t>((static_cast<uint64_t>(k) * span + kSlices - 1) / kSlices) + 1;
  };
  const uint32_t lo = first(i), hi = first(i + 1) - 1;
  return {(from + lo - 1) % kRingIdentifiers, (from + hi) % kRingIdentifiers};
}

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

}  // namespace

std::vector<ChordNode::SliceSum> ChordNode::digestOf(STORE::FileStore& area, uint32_t from, uint32_t to,
                                                    std::vector<STORE::FileStore::Listed>* inRange) const {
  std::vector<SliceSum> sums(kSlices);
  for (auto& e : area.listAll()) {
    const uint32_t id = getIntSHA1(e.key);
    if (!in_half_open_arc(id, from, to)) continue;
    SliceSum& s = sums[slice_of(id, from, to)];
    ++s.count;
    s.hash ^= entry_hash(e.key, e.version, e.removed);
    if (inRange != nullptr) inRange->push_back(std::move(e));
  }
  return sums;
}

std::string ChordNode::digestText(const std::vector<SliceSum>& sums) {
  std::string text;
  for (const SliceSum& s : sums) text += std::to_string(s.count) + " " + std::to_string(s.hash) + "\n";
  return text;
}

bool ChordNode::checkCopiesOn(const NodePtr& holder, uint32_t from, uint32_t to, const Budget& budget) {
  const uint64_t began = copyGaps.begin();
  std::set<std::string> lacking;
  const bool finished = compareCopiesOn(holder, from, to, budget, lacking);
  if (finished) {
    copyGaps.compared(holder->getId(), began, lacking);
  } else {
    for (const std::string& key : lacking) copyGaps.missed(holder->getId(), key);
  }
  return finished;
}

bool ChordNode::compareCopiesOn(const NodePtr& holder, uint32_t from, uint32_t to, const Budget& budget,
                                std::set<std::string>& lacking) {
  std::vector<STORE::FileStore::Listed> ours;
  const std::vector<SliceSum> mine = digestOf(*store, from, to, &ours);
  Request digest(getIdentifier(), DIGEST);
  digest.addArg("from", std::to_string(from));
  digest.addArg("to", std::to_string(to));
  Exchange x = ask(digest, holder, budget);
  if (!x.ok() || is_status_line(x.reply)) return false;  // silent, or a node that keeps no copies
  std::istringstream lines(x.reply);
  bool same = true;
  for (std::size_t i = 0; i < kSlices; ++i) {
    uint64_t count = 0, hash = 0;
    if (!(lines >> count >> hash)) return false;
    if (count == mine[i].count && hash == mine[i].hash) continue;
    same = false;
    if (budget.spent()) return false;
    const auto [lo, hi] = slice_bounds(i, from, to);
    if (!reconcileSlice(holder, lo, hi, ours, budget, lacking)) return false;
  }
  if (same) copyChecks.matched(holder->getId(), from, nowNanos());
  return true;
}

bool ChordNode::reconcileSlice(const NodePtr& holder, uint32_t from, uint32_t to,
                               const std::vector<STORE::FileStore::Listed>& ours, const Budget& budget,
                               std::set<std::string>& lacking) {
  Request listing(getIdentifier(), COPIES);
  listing.addArg("from", std::to_string(from));
  listing.addArg("to", std::to_string(to));
  Exchange x = ask(listing, holder, budget);
  if (!x.ok() || is_status_line(x.reply)) return false;
  // Theirs: "VERSION K|R ENCODED-KEY" a line.
  std::map<std::string, std::pair<STORE::Version, bool>> theirs;
  std::istringstream lines(x.reply);
  for (std::string line; std::getline(lines, line) && theirs.size() < kMaxListedCopies;) {
    std::istringstream f(line);
    long long version = 0;
    std::string kind, encoded;
    if (!(f >> version >> kind >> encoded) || version < 0 || (kind != "K" && kind != "R")) continue;
    theirs[NIMBRET::UTILS::url_decode(encoded)] = {version, kind == "R"};
  }
  std::map<std::string, const STORE::FileStore::Listed*> mineByKey;
  for (const auto& e : ours) {
    if (in_half_open_arc(getIntSHA1(e.key), from, to)) mineByKey[e.key] = &e;
  }
  const STORE::Version horizon = removedHorizon.value();
  for (const auto& [key, e] : mineByKey) {
    auto t = theirs.find(key);
    if (t != theirs.end() && t->second.first >= e->version) continue;
    // Missing or older there: ours goes.
    if (auto entry = store->entry(key)) {
      if (!sendCopy(holder, key, *entry, budget) && !entry->removed) lacking.insert(key);
    }
    ++repairsSent;
  }
  for (const auto& [key, t] : theirs) {
    auto m = mineByKey.find(key);
    if (m != mineByKey.end() && m->second->version >= t.first) continue;
    if (m == mineByKey.end() && t.first <= horizon) {
      // A key removed here so long ago that its tombstone is gone: the
      // copy is older than the removal.
      Request drop(getIdentifier(), UNREPLICA);
      drop.addArg("key", key);
      ask(drop, holder, budget);
      continue;
    }
    // Missing or older here: theirs comes, and the newer one wins.
    Request fetch(getIdentifier(), GETCOPY);
    fetch.addArg("key", key);
    Exchange got = ask(fetch, holder, budget);
    if (!got.ok()) return false;
    if (auto copy = read_copy(got.reply)) {
      if (copy->removed) {
        store->remove(key, copy->version);
      } else {
        store->write(key, copy->value, copy->version);
      }
      ++repairsTaken;
    }
  }
  return true;
}

void ChordNode::checkCopies() {
  const uint32_t self = getThisNode()->getId();
  const uint32_t pred = getPredecessor()->getId();
  const std::vector<NodePtr> holders = replicaHolders();
  std::vector<uint32_t> holderIds;
  for (const NodePtr& h : holders) holderIds.push_back(h->getId());
  copyGaps.keepOnly(holderIds);
  if (pred == self || holders.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // Right away after a start or when the range changed; then one holder
  // every CopyChecks::kPeriod / holders, in turn.
  const NodePtr holder = copyChecks.due(holders, pred, now);
  if (!holder) return;
  const Budget budget = Budget::forMaintenance(stopFd());
  const uint64_t sentBefore = repairsSent, takenBefore = repairsTaken;
  if (checkCopiesOn(holder, pred, self, budget)) copyChecks.checked(holder->getId(), pred);
  if (repairsSent > sentBefore || repairsTaken > takenBefore) {
    NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kInfo,
                             "copies compared with " + holder->toString() + ": " +
                                 std::to_string(repairsSent - sentBefore) + " made again there, " +
                                 std::to_string(repairsTaken - takenBefore) + " newer ones taken back");
  }
  dropOldTombstones(holders);
}

void ChordNode::dropOldTombstones(const std::vector<NodePtr>& holders) {
  // A tombstone every holder has (its last comparison matched after the
  // removal) and older than the grace period is no longer needed: a copy
  // it once hid is gone everywhere.
  const STORE::Version now = nowNanos();
  STORE::Version everywhere = std::numeric_limits<STORE::Version>::max();
  for (const NodePtr& h : holders) everywhere = std::min(everywhere, copyChecks.matchedAt(h->getId(), getPredecessor()->getId()));
  const STORE::Version before = std::min(everywhere, now - kTombstoneGraceNs);
  if (before <= 0) return;
  for (const auto& e : store->listAll()) {
    if (!e.removed || e.version >= before) continue;
    for (const NodePtr& h : holders) {
      Request drop(getIdentifier(), UNREPLICA);
      drop.addArg("key", e.key);
      ask(drop, h, Budget::forMaintenance(stopFd()));
    }
    removedHorizon.raise(e.version);
    store->forgetTombstone(e.key, e.version);
  }
}

void ChordNode::noteStalled(std::chrono::milliseconds how) {
  copyChecks.reset();
  NIMBRET::UTILS::report_problem("stalled", "this node did not run for " + std::to_string(how.count()) +
                                                " ms; it compares its pairs with the copies of the next nodes again");
  wakeMaintenance();
}

bool ChordNode::rangeSettled() const {
  const uint32_t self = getThisNode()->getId();
  if (getSuccessor()->getId() == self) return true;  // alone: nothing to compare with
  const uint32_t pred = getPredecessor()->getId();
  // Just started or joined, the predecessor not known yet: what is here
  // (copies kept from before a restart above all) may be old.
  if (pred == self) return false;
  const std::vector<NodePtr> holders = replicaHolders();
  return holders.empty() || copyChecks.settled(holders, pred);
}

std::optional<STORE::Entry> ChordNode::newestWithHolders(const std::string& key, std::optional<STORE::Entry> here,
                                                        const Budget& budget) {
  for (const NodePtr& holder : replicaHolders()) {
    if (budget.spent()) break;
    Request fetch(getIdentifier(), GETCOPY);
    fetch.addArg("key", key);
    Exchange x = ask(fetch, holder, budget);
    if (!x.ok()) continue;
    auto copy = read_copy(x.reply);
    if (!copy || (here && here->version >= copy->version)) continue;
    // Newer there: it is the key, here too from now on.
    if (copy->removed) {
      store->remove(key, copy->version);
    } else {
      store->write(key, copy->value, copy->version);
    }
    here = std::move(copy);
  }
  return here;
}



STORE::Version ChordNode::nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
