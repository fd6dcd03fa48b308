// The wire form of a kept connection between two nodes of ours. A request
// that carries the header kKeepHeader with a token asks the server to keep
// the connection: the reply then comes whole, as
//
//   HTTP/1.1 200 OK\r\nX-Nimbret-Keep: TOKEN\r\nContent-Length: N\r\n\r\nBODY
//
// and the connection waits for the next request. A server of the original
// protocol ignores the header, answers bare and closes. The token, fresh
// for every request, tells the two apart: a bare reply (a stored value,
// say) cannot carry a token it never saw.
//
// Pure functions, safe on any thread.
#ifndef NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_KEPT_CONNECTION_H
#define NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_KEPT_CONNECTION_H

#include <cstddef>
#include <string>
#include <string_view>

#include "nimbret/dht/utils/mongoose_http_server/http_request.h"

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace MONGOOSE {

constexpr char kKeepHeader[] = "X-Nimbret-Keep";
constexpr std::size_t kMinKeepToken = 8;
constexpr std::size_t kMaxKeepToken = 64;

// The token of an HTTP/1.1 request that asks to keep its connection: letters
// and digits, kMinKeepToken to kMaxKeepToken of them. Empty otherwise.
std::string keep_token(const RequestHead& head);

// The head of a framed reply of `length` bytes.
std::string framed_head(std::string_view token, std::size_t length);

// What the first bytes of a reply to a request sent with `token` are.
struct FramedReply {
  enum Kind {
    kMore,    // too few bytes to tell
    kBare,    // not framed: the reply runs to the close
    kFramed,  // framed: headLength bytes of head, then bodyLength of body
  };
  Kind kind = kMore;
  std::size_t headLength = 0;
  std::size_t bodyLength = 0;
};
FramedReply read_framed(std::string_view data, std::string_view token);

}  // namespace MONGOOSE
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_KEPT_CONNECTION_H
