// The pairs a node holds (see HeldPairs.h).
#include "nimbret/dht/core/protocols/chord/HeldPairs.h"

#include <algorithm>
#include <limits>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/CopyComparison.h"
#include "nimbret/dht/core/protocols/chord/KeyHandOver.h"
#include "nimbret/dht/core/protocols/chord/Replicator.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

HeldPairs::HeldPairs(ChordNode& node, NodeParts& parts) : node_(node), parts_(parts) {}

StoreOutcome HeldPairs::write(const std::string& key, const std::string& value, std::optional<STORE::Version> version,
                             const Budget& budget) {
  // A write carried out after its sender gave up could undo a newer one.
  if (budget.spent() && budget.onServerThread()) return Status(Status::kTimedOut, kExpiredProblem);
  const bool stamped = !version;
  const bool mine = node_.ringState().ownership(node_.getIntSHA1(key)) == RingState::Ownership::kMine;
  if (stamped && mine) {
    // A version that may still reach this node from elsewhere came from a
    // clock that may run ahead of ours: the new write goes above it.
    if (auto elsewhere = newestElsewhere(key, budget)) version = std::max(parts_.store->nextVersion(key), STORE::next_version(elsewhere->version));
  }
  // The copies go out while the log's own thread flushes this node's
  // write, so a put waits for the slower of the two flushes rather than
  // for both in turn.
  std::optional<Replicator::Copies> sent;
  auto sendCopies = [&](STORE::Version stamp) {
    if (parts_.replicaCount > 1 && mine) sent = parts_.replicator->copyWrite(key, value, stamp, budget);
  };
  STORE::StoreResult r = parts_.store->write(key, value, version, sendCopies);
  if (!r.ok()) {
    if (sent) parts_.replicator->withdraw(key, *sent, budget);
    return r.status;
  }
  if (r.keptNewer) return {};  // a handed-on copy older than the pair here (or a write that came between): done
  if (!mine) {
    parts_.handOver->strayStored();
    return {};
  }
  handOnIfNoLongerMine(key);
  return parts_.replicator->withCopies(REPLICA, key, &value, r, stamped, budget, std::move(sent));
}

void HeldPairs::handOnIfNoLongerMine(const std::string& key) {
  // Decided as this node's, but a new predecessor may have come while it
  // was written, and the walk of the keys that its coming set off may have
  // run before the file was in place: the key is then handed on as a stray
  // one. (One that comes after this look walks the file itself.)
  if (node_.ringState().ownership(node_.getIntSHA1(key)) != RingState::Ownership::kMine) {
    parts_.handOver->strayStored();
  }
}

StoreOutcome HeldPairs::remove(const std::string& key, const Budget& budget, std::optional<STORE::Version> version) {
  if (budget.spent() && budget.onServerThread()) return Status(Status::kTimedOut, kExpiredProblem);
  const bool stamped = !version;
  const bool mine = node_.ringState().ownership(node_.getIntSHA1(key)) == RingState::Ownership::kMine;
  if (stamped && mine) {
    // The key may be held elsewhere with a newer version (see
    // newestElsewhere), or only there: a copy not promoted yet, with the
    // holders, on its way from the successor. It is removed above that
    // version, which may come from a clock ahead of ours.
    std::optional<STORE::Entry> elsewhere = newestElsewhere(key, budget);
    const std::optional<STORE::Entry> here = parts_.store->entry(key);
    const bool newerThere = elsewhere && (!here || elsewhere->version > here->version);
    if (newerThere ? !elsewhere->removed : (elsewhere && here && !here->removed)) {
      version = std::max(parts_.store->nextVersion(key), STORE::next_version(elsewhere->version));
      STORE::StoreResult r = parts_.store->remove(key, version);
      if (!r.ok()) return r.status;
      if (r.keptNewer) return {};  // a write that came between is newer
      handOnIfNoLongerMine(key);
      return parts_.replicator->withCopies(UNREPLICA, key, nullptr, r, true, budget);
    }
  }
  STORE::StoreResult r = parts_.store->remove(key, version);
  if (r.keptNewer) return {};
  // The removal travels to the holders as a tombstone.
  if (r.ok() && mine) {
    handOnIfNoLongerMine(key);
    return parts_.replicator->withCopies(UNREPLICA, key, nullptr, r, stamped, budget);
  }
  if (r.ok()) return {};
  StoreOutcome outcome = r.status;
  outcome.reported = r.status.code() == Status::kNotFound;  // "Error deleting file" is printed already
  return outcome;
}

std::optional<std::string> HeldPairs::find(const std::string& key, const Budget& budget) {
  // The newer of this node's own (a pair or a tombstone) and a copy it keeps
  // for the node that held the range before (it crashed or left, and the
  // copy has not been promoted yet).
  std::optional<STORE::Entry> held = parts_.store->entry(key);
  if (auto copy = parts_.replicaStore->entry(key)) {
    if (!held || copy->version > held->version) held = std::move(copy);
  }
  if (parts_.replicaCount > 1 && !parts_.comparison->settled()) {
    // Back from a restart, or the range just grew: the holders' copies may
    // be newer than what is here (a restored disk, a copy never promoted).
    held = parts_.comparison->newestWithHolders(key, std::move(held), budget);
  } else if (!held && parts_.joinGate.inGrace() && !node_.isSelf(node_.getSuccessor())) {
    if (auto value = successorValue(key, budget)) return value;
    held = parts_.store->entry(key);  // the hand-over may have brought it meanwhile
  }
  if (!held || held->removed) return std::nullopt;
  return held->value;
}

std::optional<STORE::Entry> HeldPairs::newestElsewhere(const std::string& key, const Budget& budget) {
  std::optional<STORE::Entry> found = parts_.replicaStore->entry(key);
  if (parts_.replicaCount > 1 && !parts_.comparison->settled()) {
    found = parts_.comparison->newestWithHolders(key, std::move(found), budget);
  }
  if (parts_.joinGate.inGrace() && !node_.isSelf(node_.getSuccessor())) {
    Request request(node_.getIdentifier(), GETCOPY);
    request.addArg("key", key);
    Exchange x = node_.ask(request, node_.getSuccessor(), budget);
    if (x.ok()) {
      std::optional<STORE::Entry> there = CopyComparison::readCopy(x.reply);
      if (there && (!found || there->version > found->version)) found = std::move(there);
    }
  }
  return found;
}

std::optional<std::string> HeldPairs::successorValue(const std::string& key, const Budget& budget) {
  NodePtr succ = node_.getSuccessor();
  if (node_.isSelf(succ)) return std::nullopt;
  Request request(node_.getIdentifier(), GETLOCAL);
  request.addArg("key", key);
  Exchange x = node_.ask(request, succ, budget);
  if (!x.ok() || x.reply.empty() || x.reply[0] != kFramedValue) return std::nullopt;
  return x.reply.substr(1);
}

std::optional<std::string> HeldPairs::read(const std::string& key) const { return parts_.store->read(key); }

std::vector<std::string> HeldPairs::names() const {
  std::vector<std::string> names;
  for (const auto& e : parts_.store->listAll()) names.push_back(e.key);
  return names;
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
