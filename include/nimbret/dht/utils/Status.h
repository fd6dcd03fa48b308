// How an internal step ended: a code and, when it did not simply succeed, a
// message for the operator. The store, the exchanges with peers and the
// operations all answer with it; the texts the wire and the console carry
// ("null", an empty reply, "error: ...", the framed marks) are written only
// where a reply leaves the node.
#ifndef NIMBRET_DHT_UTILS_STATUS_H
#define NIMBRET_DHT_UTILS_STATUS_H

#include <string>
#include <utility>

namespace NIMBRET {
namespace DHT {

class Status {
 public:
  enum Code : unsigned char {
    kOk = 0,
    // Carried out, but not everywhere it should be (a write held by fewer
    // nodes than asked for).
    kPartial,
    kNotFound,  // no such key

    // Exchanges with peers.
    kSilent,       // the peer did not answer in time: take it for gone
    kNotSent,      // the peer was not (fully) asked, for a reason of this node's own
    kTooLarge,     // not sent: longer than any peer takes
    kUnreachable,  // no such host, refused, reset or no route
    kTimedOut,     // no complete reply by the deadline
    kStopped,      // this node is stopping
    kRefused,      // the peer would not carry it out
    kUnknown,      // sent on to a peer that did not answer: it may have been carried out

    // The store.
    kNoFile,       // the key cannot name a file
    kDiskFull,
    kReadOnly,     // the file system or the directory may not be written
    kLink,         // the key's file or the data directory is a symbolic link
    kHandingOver,  // this very copy is being handed over from here
    kFuture,       // a copy's version lies further ahead of this node's clock than allowed
    kFailed,       // anything else the system reported
  };

  Status() = default;
  Status(Code code, std::string message = {})  // NOLINT(google-explicit-constructor)
      : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == kOk; }
  // Carried out, with or without every copy.
  bool done() const { return code_ == kOk || code_ == kPartial; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Code code_ = kOk;
  std::string message_;
};

}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_STATUS_H
