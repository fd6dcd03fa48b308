// A node's copies (see Replicator.h).
#include "nimbret/dht/core/protocols/chord/Replicator.h"

#include <algorithm>
#include <future>
#include <limits>
#include <system_error>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/HeldPairs.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

Replicator::Replicator(ChordNode& node, NodeParts& parts) : node_(node), parts_(parts) {}

StoreOutcome Replicator::withCopies(int code, const std::string& key, const std::string* value,
                                   STORE::StoreResult stored, bool stamped, const Budget& budget,
                                   std::optional<Copies> sent) {
  Copies c = sent ? std::move(*sent) : replicate(code, key, value, stored.version, budget);
  if (stamped && c.newer && *c.newer >= stored.version) {
    // A holder keeps a newer version (another node stamped it, with a clock
    // ahead of ours): this write, the last one, goes above it.
    const STORE::Version above = STORE::next_version(*c.newer);
    STORE::StoreResult again = code == REPLICA ? parts_.store->write(key, *value, above) : parts_.store->remove(key, above);
    if (again.ok() && !again.keptNewer) c = replicate(code, key, value, again.version, budget);
  }
  StoreOutcome outcome;
  if (!c.problem.empty()) outcome.status = Status(Status::kPartial, c.problem);
  outcome.held = c.held;
  return outcome;
}

Replicator::Copies Replicator::copyWrite(const std::string& key, const std::string& value, STORE::Version version,
                                         const Budget& budget) {
  return replicate(REPLICA, key, &value, version, budget);
}

void Replicator::withdraw(const std::string& key, const Copies& sent, const Budget& budget) {
  for (const NodePtr& holder : sent.storedOn) {
    Request drop(node_.getIdentifier(), UNREPLICA);
    drop.addArg("key", key);
    node_.ask(drop, holder, budget);  // one that does not answer keeps it till the comparison of copies
  }
}

std::vector<NodePtr> Replicator::holders() const {
  // The successor first, also in the moment before the list follows it.
  std::vector<NodePtr> found;
  const uint32_t self = node_.getThisNode()->getId();
  NodePtr succ = node_.getSuccessor();
  if (succ->getId() != self) found.push_back(succ);
  for (const NodePtr& n : node_.ringState().successorList()) {
    if (static_cast<int>(found.size()) >= parts_.replicaCount - 1) break;
    if (n->getId() == self || std::any_of(found.begin(), found.end(), [&](const NodePtr& h) { return h->getId() == n->getId(); })) {
      continue;
    }
    // Only nodes past the successor: a list entry before it is stale.
    if (!found.empty() && !in_open_arc(n->getId(), found.back()->getId(), self)) continue;
    found.push_back(n);
  }
  if (static_cast<int>(found.size()) > parts_.replicaCount - 1) found.resize(static_cast<std::size_t>(std::max(parts_.replicaCount - 1, 0)));
  return found;
}

Replicator::Copies Replicator::replicate(int code, const std::string& key, const std::string* value,
                                       STORE::Version version, const Budget& budget) {
  struct One {
    bool stored = false;
    std::string problem;
    std::optional<STORE::Version> newer;
    bool oldProtocol = false;  // a node that keeps no copies
    NodePtr holder{};
  };
  // One holder: stored, kept a newer version, or the problem when it
  // answered and did not take it.
  auto askOne = [&](const NodePtr& holder) -> One {
    Request request(node_.getIdentifier(), code);
    request.addArg("key", key);
    if (value != nullptr) request.addArg("value", *value);
    request.addArg("version", std::to_string(version));
    Exchange x = node_.ask(request, holder, budget);
    if (x.silent()) return {};  // not reachable now: the comparison of copies makes it later
    if (x.status.code() == Status::kTooLarge) {
      // Like a hand-over, a copy cannot exceed a peer's request limit.
      NIMBRET::UTILS::report_problem("copy too large", "no copy of " + key + " on other nodes: " + x.status.message());
      return {};
    }
    if (x.notSent()) return {false, x.status.message(), std::nullopt};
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
    one.holder = holder;
    // Till it is sent again or the comparison of copies makes it, the pair
    // (or its removal) lacks this copy.
    if (!one.stored && !one.oldProtocol) parts_.comparison->missed(holder->getId(), key);
    return one;
  };
  // Every holder flushes its copy to its disk: they are asked at once, so
  // a put waits for the slowest copy rather than for all of them in turn.
  const std::vector<NodePtr> to = holders();
  std::vector<std::future<One>> others;
  std::vector<One> results;
  for (std::size_t i = 1; i < to.size(); ++i) {
    try {
      others.push_back(std::async(std::launch::async, copyOne, to[i]));
    } catch (const std::system_error&) {
      results.push_back(copyOne(to[i]));  // no thread to spare: this one in turn
    }
  }
  if (!to.empty()) results.push_back(copyOne(to.front()));
  for (auto& other : others) results.push_back(other.get());
  Copies c;
  c.holders = static_cast<int>(to.size());
  for (const One& one : results) {
    if (one.stored) {
      ++c.held;
      if (!one.newer) c.storedOn.push_back(one.holder);
    }
    if (!one.problem.empty()) c.problem = one.problem;
    if (one.newer && (!c.newer || *one.newer > *c.newer)) c.newer = one.newer;
  }
  return c;
}

void Replicator::tend() {
  const uint32_t self = node_.getThisNode()->getId();
  const uint32_t pred = node_.getPredecessor()->getId();
  const auto now = std::chrono::steady_clock::now();
  auto mine = [&](const std::string& name) {
    return pred != self && in_half_open_arc(node_.getIntSHA1(name), pred, self);
  };
  // New work: the copies to look at when the predecessor changed (or every
  // 10 s), and the keys to copy when the holders changed.
  if (pred != self && work_.promotionDue(static_cast<int>(pred), now)) {
    std::vector<std::string> keys;
    for (const auto& e : parts_.replicaStore->listAll()) keys.push_back(e.key);
    work_.startPromotion(static_cast<int>(pred), now, std::move(keys));
  }
  const std::vector<NodePtr> current = holders();
  if (work_.holdersChanged(current)) work_.startCopying(current, parts_.held->names());
  // A slice of the work each round, so that the round's own steps (and so
  // the ring) are not held up by thousands of copies.
  const auto sliceEnd = now + kSlice;
  std::size_t promoted = 0;
  while (std::chrono::steady_clock::now() < sliceEnd && !node_.stopping()) {
    const std::string* queued = work_.nextToPromote();
    if (queued == nullptr) break;
    const std::string& name = *queued;
    if (!mine(name)) continue;
    // The copy of a key this node is now responsible for becomes its own
    // (a newer one already held stays) and goes out to its own holders.
    auto copy = parts_.replicaStore->entry(name);
    if (!copy) continue;
    const Budget budget = Budget::forOperation(node_.stopFd());
    const StoreOutcome done =
        copy->removed ? parts_.held->remove(name, budget, copy->version) : parts_.held->write(name, copy->value, copy->version, budget);
    if (!done.done()) continue;
    ++promoted;
    // Dropped unless it changed meanwhile.
    if (copy->removed) {
      parts_.replicaStore->forgetTombstone(name, copy->version);
    } else {
      parts_.replicaStore->finishHandOver(name, true, copy->version);
    }
  }
  if (promoted > 0) {
    NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kInfo,
                             "took over " + std::to_string(promoted) + " pair" + (promoted == 1 ? "" : "s") +
                                 " of the range (" + std::to_string(pred) + ", " + std::to_string(self) +
                                 "] from the copies kept here");
  }
  resendMissed(current, mine, sliceEnd);
  while (std::chrono::steady_clock::now() < sliceEnd && !node_.stopping()) {
    const std::string* queued = work_.nextToCopy();
    if (queued == nullptr) break;
    const std::string& name = *queued;
    if (!mine(name)) continue;
    auto e = parts_.store->entry(name);
    if (!e) continue;
    for (const NodePtr& holder : work_.copyTo()) send(holder, name, *e, Budget::forMaintenance(node_.stopFd()));
    // Former holders drop their copies of this node's pairs.
    for (const NodePtr& former : work_.dropFrom()) {
      Request request(node_.getIdentifier(), UNREPLICA);
      request.addArg("key", name);
      node_.ask(request, former, Budget::forMaintenance(node_.stopFd()));  // a silent one keeps a copy it no longer needs
    }
  }
}

void Replicator::resendMissed(const std::vector<NodePtr>& current, const std::function<bool(const std::string&)>& mine,
                              std::chrono::steady_clock::time_point sliceEnd) {
  // A write acknowledged while a holder was silent is on fewer nodes than
  // wanted until this runs: soon, rather than at that holder's next
  // comparison, so that losing the node's own disk then loses nothing.
  // A holder that does not take one is not asked again this round, and
  // each try is short, so a dead holder delays the round little.
  std::vector<uint32_t> failed;
  for (const CopyGaps::Due& copy : parts_.comparison->dueAgain(kMaxResends)) {
    if (std::chrono::steady_clock::now() >= sliceEnd || node_.stopping()) break;
    auto holder = std::find_if(current.begin(), current.end(), [&](const NodePtr& h) { return h->getId() == copy.holder; });
    if (holder == current.end()) continue;  // no longer a holder: the copy work and comparison see to it
    if (std::find(failed.begin(), failed.end(), copy.holder) != failed.end()) continue;
    if (!mine(copy.key)) {
      parts_.comparison->sentAgain(copy);  // another node's now, with its own holders
      continue;
    }
    const auto e = parts_.store->entry(copy.key);
    if (!e || send(*holder, copy.key, *e, Budget::forMaintenance(node_.stopFd()).within(kResendLimit))) {
      parts_.comparison->sentAgain(copy);
    } else {
      failed.push_back(copy.holder);
    }
  }
}

bool Replicator::send(const NodePtr& holder, const std::string& key, const STORE::Entry& e, const Budget& budget) {
  Request request(node_.getIdentifier(), e.removed ? UNREPLICA : REPLICA);
  request.addArg("key", key);
  if (!e.removed) request.addArg("value", e.value);
  request.addArg("version", std::to_string(e.version));
  const Exchange x = node_.ask(request, holder, budget);
  return x.ok() && (x.reply == "+" || (!x.reply.empty() && x.reply[0] == kFramedNewer));
}


}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
