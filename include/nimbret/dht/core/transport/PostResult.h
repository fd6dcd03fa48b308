// How one exchange with a peer ended, whatever carries it.
#ifndef NIMBRET_DHT_CORE_TRANSPORT_POSTRESULT_H
#define NIMBRET_DHT_CORE_TRANSPORT_POSTRESULT_H

#include <string>

#include "nimbret/dht/utils/Status.h"

// How a bounded exchange with a peer ended: ok (the peer replied and
// closed; the reply may be empty), kUnreachable (no such host, refused,
// reset or no route: nobody answers there), kTimedOut (no complete reply by
// the deadline), kStopped (the stop descriptor became readable first) or
// kFailed (a local failure: no socket, a reply larger than any value).
struct PostResult {
  NIMBRET::DHT::Status status;
  std::string reply;  // every byte the peer sent, when answered
};

#endif  // NIMBRET_DHT_CORE_TRANSPORT_POSTRESULT_H
