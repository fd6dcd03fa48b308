/*
 * Budget bounds how far an operation may go, with a steady-clock deadline and a count of hops.
 * Local operations and maintenance start with kMaxHops and their own time limits. A peer's request
 * rebuilds its budget from its "ttl" and "budget_ms" arguments, capped at the local limits. Before
 * a request is forwarded, passOn writes into it the smaller budget the next peer gets.
 */
#include "nimbret/dht/core/protocols/chord/Budget.h"

#include <algorithm>
#include <cstdlib>

#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

namespace {

constexpr char kTtlArg[] = "ttl";
constexpr char kBudgetArg[] = "budget_ms";

// A non-negative decimal number of at most nine digits, or nothing.
std::optional<long> read_count(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::optional<int64_t> count = NIMBRET::UTILS::read_decimal(*text, 9);
  if (!count) return std::nullopt;
  return static_cast<long>(*count);
}

}  // namespace

Budget Budget::forOperation(int stopFd) { return Budget(Clock::now() + kOperation, kMaxHops, false, stopFd); }

Budget Budget::forMaintenance(int stopFd) { return Budget(Clock::now() + kMaintenance, kMaxHops, false, stopFd); }

Budget Budget::brief(std::chrono::milliseconds limit) { return Budget(Clock::now() + limit, 1, true, -1); }

Budget Budget::fromPeer(const std::optional<std::string>& ttl, const std::optional<std::string>& budgetMs,
                        std::chrono::milliseconds waited) {
  // A missing or unreadable ttl gives kMaxHops, and a larger one is cut down to it.
  const long hops = std::min<long>(read_count(ttl).value_or(kMaxHops), kMaxHops);
  const long ms = std::min<long>(read_count(budgetMs).value_or(kOperation.count()), kOperation.count());
  // Time the request already waited here is charged against its budget; a negative wait counts as
  // zero.
  const auto arrived = Clock::now() - std::max(waited, std::chrono::milliseconds(0));
  return Budget(arrived + std::chrono::milliseconds(ms), static_cast<int>(hops), true, -1);
}

bool Budget::spent() const { return hops_ <= 0 || Clock::now() >= deadline_; }

Budget::Clock::duration Budget::left() const { return std::max(deadline_ - Clock::now(), Clock::duration::zero()); }

// One attempt gets at most kAttempt, never past the operation's deadline.
Budget::Clock::time_point Budget::attemptDeadline() const { return std::min(deadline_, Clock::now() + kAttempt); }

Budget Budget::forPeer(Clock::time_point attemptEnd) const {
  // The peer gets one hop fewer, never below zero, and a deadline kHopMargin before this attempt
  // ends.
  return Budget(attemptEnd - kHopMargin, std::max(hops_ - 1, 0), false, -1);
}

void Budget::passOn(UTILS::REQUEST::Request& request, Clock::time_point attemptEnd) const {
  const Budget peer = forPeer(attemptEnd);
  // left() never goes below zero, so budget_ms is never negative; the duration_cast truncates it
  // to whole milliseconds.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(peer.left()).count();
  request.addArg(kTtlArg, std::to_string(peer.hops_));
  request.addArg(kBudgetArg, std::to_string(ms));
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
