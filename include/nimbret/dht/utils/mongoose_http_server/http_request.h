// Request parsing for the embedded HTTP server, free of sockets so that it
// can be tested and fuzzed alone: the request head, the path's decoding and
// cleaning, handler pattern matching and form-variable lookup.
//
// Every function is pure and safe to call from any thread.
#ifndef NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_HTTP_REQUEST_H
#define NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_HTTP_REQUEST_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace MONGOOSE {

constexpr std::size_t kMaxHead = 8192;  // request line + headers a client may send
constexpr std::size_t kMaxHeaders = 64;  // slots in mg_request_info::http_headers

// Outcome of parsing a head; every value but kOk is answered with its status.
enum class HeadStatus {
  kOk,
  kBadRequest,           // 400: unparsable line, method, target, header or length
  kLengthRequired,       // 411: POST without Content-Length
  kPayloadTooLarge,      // 413: Content-Length above the body limit
  kVersionNotSupported,  // 505: a version other than HTTP/1.0 and HTTP/1.1
};

int status_code(HeadStatus status);
const char* status_reason(int code);

struct RequestHead {
  std::string method;                // one of GET, POST, HEAD, PUT, DELETE
  std::string path;                  // percent-decoded and cleaned
  std::optional<std::string> query;  // raw text after the first '?'
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::size_t bodyLength = 0;  // bytes to read after the head (POST and PUT only)
};

// Length of the head at the start of `data`, up to and including the empty
// line that ends it ("\r\n" or "\n" line ends); 0 while it is incomplete.
std::size_t head_length(std::string_view data);

// Parses a complete head (as measured by head_length). `maxBody` is the
// largest Content-Length accepted. `out` is filled only on kOk.
HeadStatus parse_head(std::string_view head, std::size_t maxBody, RequestHead* out);

// Percent-decodes a path: "%XX" (two hex digits) becomes its byte; '+' and
// every other byte, including a '%' not followed by two hex digits, stay.
// Null when the result would hold a NUL byte.
std::optional<std::string> decode_path(std::string_view raw);

// Removes empty and "." segments and resolves ".." (never above "/"). The
// result starts with "/" and keeps a trailing "/" of the input.
std::string clean_path(std::string_view decoded);

// Whole-path match: '*' matches any run of bytes, every other byte itself.
bool match_pattern(std::string_view pattern, std::string_view path);

// Form decoding of a value: "%XX" becomes its byte, '+' a blank.
std::string decode_form(std::string_view raw);

// The decoded value of `name` in form text "a=1&b=2": the name matches,
// ignoring ASCII case, at the start or right after '&' and directly followed
// by '='; the value runs to the next '&'. Null when absent.
std::optional<std::string> find_var(std::string_view text, std::string_view name);

// find_var in the body when it is not empty, then in the query.
std::optional<std::string> lookup_var(const std::optional<std::string_view>& query,
                                      std::string_view body, std::string_view name);

// Text safe inside HTML element content and attribute values.
std::string html_escape(std::string_view text);


}  // namespace MONGOOSE
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_HTTP_REQUEST_H
