// Reads one request from a connection's bytes as they arrive, without a
// socket, so that the event loop can feed it whatever recv() gave and the
// fuzzer can feed it anything: first the head (at most kMaxHead bytes), then
// exactly the body its Content-Length announces. Memory grows with the bytes
// that arrive, never with the length a client announces.
#ifndef NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_REQUEST_READER_H
#define NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_REQUEST_READER_H

#include <cstddef>
#include <string>
#include <vector>

#include "nimbret/dht/utils/mongoose_http_server/http_request.h"

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace MONGOOSE {

class RequestReader {
 public:
  enum class State {
    kHead,    // the head is still arriving
    kBody,    // the head is parsed; body bytes are still arriving
    kDone,    // the whole request is here
    kFailed,  // broken: answer failStatus(), or close without a reply when it is 0
  };

  explicit RequestReader(std::size_t maxBody) : maxBody_(maxBody) {}

  // Takes `n` more bytes and returns the state after them. Bytes past the
  // body are dropped (one request per connection); nothing is taken once the
  // reader is done or has failed.
  State feed(const char* data, std::size_t n);
  State state() const { return state_; }
  // The status that answers a broken request, or 0 for none (a head longer
  // than kMaxHead gets no reply).
  int failStatus() const { return failStatus_; }
  // Body bytes held so far (what the request costs in memory beyond its head).
  std::size_t bodyBytes() const { return body_.size(); }
  // Bytes that came after the whole request and were dropped (a client
  // that sent the next request before this one's reply).
  std::size_t dropped() const { return dropped_; }

  // Valid once done: the parsed head and the body, exactly its length.
  RequestHead& head() { return head_; }
  std::vector<char>& body() { return body_; }

 private:
  State fail(int status);

  std::size_t maxBody_;
  State state_ = State::kHead;
  int failStatus_ = 0;
  std::size_t dropped_ = 0;
  std::string headBuf_;
  RequestHead head_;
  std::vector<char> body_;
};

}  // namespace MONGOOSE
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_REQUEST_READER_H
