// What became of an operation on a key (put, get, remove), as the node's
// operations and their callers see it: a status and what the operation
// yields beside it.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_OUTCOMES_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_OUTCOMES_H

#include <optional>
#include <string>
#include <utility>

#include "nimbret/dht/utils/Status.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

// What became of a put or a remove. `status` is ok (done); kPartial (done,
// but fewer nodes than `replicas` hold it: `held` of them, the responsible
// node's own included; the message says why a copy is missing, and the
// comparison of copies makes it again, see CopyComparison); kUnknown (not
// done as far as this node knows, but sent on to a peer that did not
// answer: it may have been carried out there); or why it was not done.
struct StoreOutcome {
  Status status;
  int held = 0;
  bool reported = false;  // the problem was printed already
  StoreOutcome() = default;
  StoreOutcome(Status s) : status(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  bool done() const { return status.done(); }
  // Not known to be done: sent to a peer that did not answer, for `why`.
  static StoreOutcome maybe(const std::string& why);
};

// What became of a get: the value (absent when stored nowhere), or, when the
// ring could not be asked, a status saying why.
struct GetOutcome {
  std::optional<std::string> value;
  Status status;
  GetOutcome() = default;
  GetOutcome(std::optional<std::string> v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  GetOutcome(Status failed) : status(std::move(failed)) {}           // NOLINT(google-explicit-constructor)
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_OUTCOMES_H
