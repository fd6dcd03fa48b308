// Answers for paths without a handler: files and directory listings from the
// document root, and the short status responses of the server. Files are
// only ever sent, never run.
#ifndef NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_STATIC_FILES_H
#define NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_STATIC_FILES_H

#include <string>

struct mg_connection;

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace MONGOOSE {

// A complete short response: status line, headers (plus `extraHeaders`, each
// ending in "\r\n") and, unless `headOnly`, a one-line text body.
void send_status(mg_connection* conn, int code, bool headOnly,
                 const std::string& extraHeaders = "");

// Serves `path` (decoded and cleaned, starting with "/", at or below
// `servedPath`) from `root` for GET, HEAD and POST. Anything that resolves
// outside root + servedPath, a symbolic link included, is refused with 403;
// a missing entry gets 404.
void serve_static(mg_connection* conn, const std::string& root, const std::string& servedPath,
                  const std::string& method, const std::string& path);

}  // namespace MONGOOSE
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_STATIC_FILES_H
