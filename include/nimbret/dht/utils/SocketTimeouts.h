// Time limits of the node's outgoing HTTP clients (the peer POST client and
// the tracker GET client), and the bounded connect both of them use.
//
// The limits are process-wide and may be read from any thread; tests
// shorten them with set_http_client_timeouts so a silent peer is seen fast.
#ifndef NIMBRET_DHT_UTILS_SOCKETTIMEOUTS_H
#define NIMBRET_DHT_UTILS_SOCKETTIMEOUTS_H

#include <netinet/in.h>

// A live peer completes the handshake in milliseconds; 3 s still covers one
// lost SYN (the first retransmission comes after 1 s).
constexpr int kHttpConnectTimeoutMs = 3000;
// Longest silence while waiting for a reply: a lookup is forwarded through a
// chain of peers, and each hop may repair its pointers and retry after a
// 1 s pause before it answers.
constexpr int kHttpReadTimeoutMs = 30000;

// Replaces both limits (milliseconds, each > 0) for every later exchange.
void set_http_client_timeouts(int connect_ms, int read_ms);
int http_client_connect_timeout_ms();
int http_client_read_timeout_ms();

// Connects `fd` to `addr`, waiting at most `timeout_ms`. Returns 0, or -1
// with errno set (ECONNREFUSED, ETIMEDOUT, ...). `fd` stays blocking.
int connect_with_timeout(int fd, const sockaddr_in& addr, int timeout_ms);

// Bounds every later blocking send and receive on `fd` to `timeout_ms` of
// inactivity; a receive that waits longer fails with EAGAIN.
void set_socket_io_timeouts(int fd, int timeout_ms);

#endif  // NIMBRET_DHT_UTILS_SOCKETTIMEOUTS_H
