// What became of one request to one peer. Kept apart from the reply text so
// "the peer said nothing" (an empty reply) is never taken for "the peer is
// gone" or "we never asked".
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_EXCHANGE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_EXCHANGE_H

#include <string>
#include <utility>

#include "nimbret/dht/utils/Status.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

// Whether a reply is an HTTP status line: what a peer without the asked
// endpoint (a node of the original protocol) answers.
inline bool is_status_line(const std::string& reply) { return reply.compare(0, 7, "HTTP/1.") == 0; }

// ok: the peer, or this node answering itself, replied with `reply`;
// kSilent: the peer did not answer in time (take it for gone); kNotSent or
// kTooLarge: the peer was not (fully) asked, for a reason of this node's
// own. The message says why, for the operator.
struct Exchange {
  static Exchange answered(std::string text) { return {Status(), std::move(text)}; }
  static Exchange silent(std::string why) { return {Status(Status::kSilent, std::move(why)), {}}; }
  static Exchange notSent(std::string why, Status::Code code = Status::kNotSent) {
    return {Status(code, std::move(why)), {}};
  }
  bool ok() const { return status.ok(); }
  bool silent() const { return status.code() == Status::kSilent; }
  bool notSent() const { return !ok() && !silent(); }

  Status status;
  std::string reply;  // when answered
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_EXCHANGE_H
