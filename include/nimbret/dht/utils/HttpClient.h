// The tracker's GET client. It prints the reply body on standard output and
// ends the whole process with status 1 on any failure before the reply.
//
// Safe to call from several threads (getaddrinfo, inet_ntop, no shared
// state), though the node calls it from one at a time.
#ifndef NIMBRET_DHT_UTILS_HTTPCLIENT_H
#define NIMBRET_DHT_UTILS_HTTPCLIENT_H

#include "nimbret/dht/utils/SocketTimeouts.h"

// Fetches `page` from host:port and returns the reply body (every byte after
// the head's blank line) as a malloc'd text the caller releases with free();
// an empty text when no blank line arrived. A failed or timed-out receive
// ends the reading and returns what arrived.
char* http_get(const char* host, int port, const char* page);

// A new IPv4 TCP socket; ends the process on failure.
int create_tcp_socket();

// The first IPv4 address of `host` as a malloc'd 16-byte dotted text; ends
// the process on failure.
char* get_ip(const char* host);

// The complete GET request for `page` (one leading "/" dropped, with a
// message) as a malloc'd text of exactly its length plus one.
char* build_get_query(const char* host, const char* page);

#endif  // NIMBRET_DHT_UTILS_HTTPCLIENT_H
