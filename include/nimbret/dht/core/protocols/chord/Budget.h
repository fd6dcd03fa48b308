// How far and how long one operation may still travel through the ring.
//
// A budget is made where an operation enters this node: the console, the
// maintenance thread, or a peer's request (which carries what is left of its
// sender's budget in two extra arguments, "ttl" and "budget_ms"; peers that
// do not know them ignore them). Every hop hands the next peer what is left,
// never more, so no chain of forwarded requests can hold threads past the
// deadline of the node where it began, and a loop ends when its hops run out.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_BUDGET_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_BUDGET_H

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "nimbret/dht/utils/request/Request.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class Budget {
 public:
  using Clock = std::chrono::steady_clock;

  // A lookup over 513 identifiers takes at most nine hops when the fingers
  // are right; the rest is room for rings that are still settling.
  static constexpr int kMaxHops = 32;
  // A put, get, remove or lookup asked by a user or a peer that sent no budget.
  static constexpr std::chrono::milliseconds kOperation{6000};
  // One maintenance step (a predecessor query, a notification, a finger lookup).
  static constexpr std::chrono::milliseconds kMaintenance{3000};
  // Longest wait on one peer for one attempt, the peers it asks in turn
  // included (they get less). A live peer on a home network answers in
  // milliseconds; past this it is taken for dead or stalled. Short enough
  // that an operation can meet a stalled peer twice and still finish.
  static constexpr std::chrono::milliseconds kAttempt{1500};
  // Kept back from each hop, so a peer that gives up still has time to say so
  // before its asker gives up on it.
  static constexpr std::chrono::milliseconds kHopMargin{150};

  static Budget forOperation(int stopFd = -1);
  static Budget forMaintenance(int stopFd);
  // A courtesy message sent from a server thread while its asker waits (a
  // hint to a neighbour): one hop, and short, so it never holds that asker.
  static Budget brief(std::chrono::milliseconds limit);
  // From a peer request's "ttl" and "budget_ms" arguments; an absent or
  // unreadable argument counts as a fresh operation's, and a peer never gets
  // more than a fresh operation. Marks the budget as spent on a server thread.
  // `waited`: how long the request had already waited on this host when it
  // was read (its budget counts from its arrival).
  static Budget fromPeer(const std::optional<std::string>& ttl, const std::optional<std::string>& budgetMs,
                         std::chrono::milliseconds waited = std::chrono::milliseconds(0));

  // The same budget, ending `limit` from now at the latest.
  Budget within(std::chrono::milliseconds limit) const {
    return Budget(std::min(deadline_, Clock::now() + limit), hops_, serverThread_, stopFd_);
  }

  bool spent() const;
  Clock::duration left() const;
  Clock::time_point deadline() const { return deadline_; }
  int hopsLeft() const { return hops_; }
  bool onServerThread() const { return serverThread_; }
  // An eventfd that becomes readable when the node stops, or -1.
  int stopFd() const { return stopFd_; }

  // The deadline of one attempt at a peer: kAttempt from now, within the budget.
  Clock::time_point attemptDeadline() const;
  // The budget left for a peer asked in an attempt that ends at
  // `attemptEnd`: one hop less, and the margin kept back.
  Budget forPeer(Clock::time_point attemptEnd) const;
  // Adds what forPeer(attemptEnd) leaves as the request's "ttl" and
  // "budget_ms" arguments.
  void passOn(UTILS::REQUEST::Request& request, Clock::time_point attemptEnd) const;

 private:
  Budget(Clock::time_point deadline, int hops, bool serverThread, int stopFd)
      : deadline_(deadline), hops_(hops), serverThread_(serverThread), stopFd_(stopFd) {}

  Clock::time_point deadline_;
  int hops_;
  bool serverThread_;
  int stopFd_;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_BUDGET_H
