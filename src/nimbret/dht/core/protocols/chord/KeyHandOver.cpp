// The hand-over of pairs (see KeyHandOver.h).
#include "nimbret/dht/core/protocols/chord/KeyHandOver.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/HeldPairs.h"
#include "nimbret/dht/core/protocols/chord/OperationRunner.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/utils/Reports.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

KeyHandOver::KeyHandOver(ChordNode& node, NodeParts& parts) : node_(node), parts_(parts) {}

void KeyHandOver::tend() {
  const uint32_t self = node_.getThisNode()->getId();
  const int predId = static_cast<int>(node_.getPredecessor()->getId());
  if (predId == static_cast<int>(self)) return;
  if (!schedule_.due(predId, std::chrono::steady_clock::now())) return;
  const bool kept = walk(
      parts_.held->names(), [this] { return node_.getPredecessor(); },
      [this, self](const std::string& name) {
        // The keys from the predecessor's identifier exclusive to ours stay here.
        const uint32_t pred = node_.getPredecessor()->getId();
        return pred != self && !in_half_open_arc(node_.getIntSHA1(name), pred, self);
      },
      false);
  schedule_.walked(kept, std::chrono::steady_clock::now());
}

void KeyHandOver::leave() {
  walk(
      parts_.held->names(), [this] { return node_.getSuccessor(); }, [](const std::string&) { return true; }, true);
}

KeyHandOver::Result KeyHandOver::one(const std::string& name, const NodePtr& destination, const Budget& budget) {
  auto e = parts_.store->entry(name);
  if (!e) return Result::kMoved;  // gone meanwhile
  const auto delivered = [](const OperationRunner::PeerReply& r) {
    return r.status.done();
  };
  if (e->removed) {
    // A tombstone goes with its version, so the node that takes the range
    // keeps the key removed. A node of the original protocol cannot keep
    // one: it is dropped there.
    OperationRunner::PeerReply r = parts_.runner->forward(REMOVEKEY, name, nullptr, destination, false, budget, e->version);
    if (!delivered(r) && !node_.legacyPeers().contains(destination)) return Result::kKept;
    parts_.store->forgetTombstone(name, e->version);
    return Result::kMoved;
  }
  auto stored = parts_.store->readVersioned(name);
  if (!stored) return Result::kKeptForGood;  // unreadable: keep it rather than send "null"
  // With its version: the receiver keeps a newer copy it may hold already.
  parts_.store->beginHandOver(name);
  OperationRunner::PeerReply r = parts_.runner->forward(PUT, name, &stored->first, destination, false, budget, stored->second);
  if (parts_.store->finishHandOver(name, delivered(r), stored->second)) return Result::kMoved;
  if (r.status.code() == Status::kTooLarge) {
    // The peer would drop it unanswered, which looks like success: keep it.
    NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kWarning, "cannot hand over " + name + ": " + r.status.message() + "; kept here");
    return Result::kKeptForGood;
  }
  return Result::kKept;
}

bool KeyHandOver::walk(const std::vector<std::string>& names, const std::function<NodePtr()>& destination,
                            const std::function<bool(const std::string&)>& leaves, bool leaving) {
  constexpr int kParallel = 8;
  std::atomic<std::size_t> cursor{0};
  std::atomic<bool> kept{false};
  std::atomic<std::size_t> moved{0};
  const auto began = std::chrono::steady_clock::now();
  NodePtr lastTo;  // the destination of the last pair, for the log line
  std::mutex lastToMutex;
  auto work = [&] {
    // A walk of the maintenance round ends when the node stops; the leave's
    // own walk goes on.
    for (std::size_t i = cursor++; i < names.size() && (leaving || !node_.stopping()); i = cursor++) {
      if (!leaves(names[i])) continue;
      NodePtr to = destination();  // read anew: a notification may arrive meanwhile
      if (to->getId() == node_.getThisNode()->getId()) {
        kept = true;
        continue;
      }
      // Each pair gets a whole budget: a long walk must not starve the last ones.
      const Budget budget = leaving ? Budget::forOperation() : Budget::forOperation(node_.stopFd());
      const Result h = one(names[i], to, budget);
      if (h == Result::kKept) kept = true;
      if (h == Result::kMoved) {
        ++moved;
        std::lock_guard<std::mutex> lock(lastToMutex);
        lastTo = to;
      }
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t count = std::min<std::size_t>(kParallel - 1, names.size() / 4);
  for (std::size_t t = 0; t < count; ++t) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();
  if (moved > 0) {
    NIMBRET::UTILS::log_line(
        NIMBRET::UTILS::LogLevel::kInfo,
        "handed over " + std::to_string(moved.load()) + " pair" + (moved == 1 ? "" : "s") + " to " +
            lastTo->toString() + " in " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()) +
            " ms" + (kept ? "; some kept here for now" : ""));
  }
  return kept;
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
