// Diagnostic endpoints: request decoding, ping and pong, and two handlers
// bound to no path by default.
#ifndef NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_CALLBACKS_CALLBACKS_H
#define NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_CALLBACKS_CALLBACKS_H

#include <optional>
#include <string>

#include "nimbret/dht/utils/mongoose_http_server/mongoose.h"

// The client's IPv4 address as dotted text (per-thread storage that the
// thread's next call overwrites).
const char* returnIP(const mg_connection* conn, const mg_request_info* info);
// Prints the first comma-separated piece and returns the number in the last
// piece after it, or -1 when there is no second piece.
int getPostMessage(const std::string& message);

void call_request_handler(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_ping(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_pong(mg_connection* conn, const mg_request_info* info, void* user_data);
void show_secret(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_tracker_handler(mg_connection* conn, const mg_request_info* info, void* user_data);

// A request argument, decoded (every byte, a NUL included); nothing when absent.
std::optional<std::string> request_var(const mg_connection* conn, const char* name);
// Writes the whole text (replies are never cut, whatever their length).
void write_reply(mg_connection* conn, const std::string& text);
// Writes a whole HTTP/1.1 response (status line, Content-Type,
// Content-Length, Connection: close, Cache-Control: no-store, then
// `extraHeaders`, each ending in CRLF); `headOnly` leaves the body out.
void write_response(mg_connection* conn, const std::string& status, const std::string& type,
                    const std::string& body, bool headOnly = false, const std::string& extraHeaders = "");

#endif  // NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_CALLBACKS_CALLBACKS_H
