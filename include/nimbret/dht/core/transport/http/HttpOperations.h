// The node's outgoing POST client, which carries every peer request, and the
// host's own address for the server's start-up banner.
//
// All three functions may be called from several threads at once: name
// resolution is getaddrinfo and inet_ntop, and no state is kept between
// calls apart from getLocalIp's per-thread result buffer.
#ifndef NIMBRET_DHT_CORE_TRANSPORT_HTTP_HTTPOPERATIONS_H
#define NIMBRET_DHT_CORE_TRANSPORT_HTTP_HTTPOPERATIONS_H

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "nimbret/dht/core/transport/PostResult.h"
#include "nimbret/dht/utils/SocketTimeouts.h"
#include "nimbret/dht/utils/thread/Mutex.h"

// Posts `postString` to `page` on hostName:port and returns every byte the
// peer sent until it closed the connection, as a malloc'd null-terminated
// text the caller releases with free(). Null when the exchange failed: no
// resolution, no socket, no connection (silently), a failed write, a read
// error or a silence longer than the read timeout.
char* sendPost(const char* hostName, int port, const char* page, const char* postString);

// Writes the POST request on the connected socket `sockfd` (Host header =
// `host` exactly) and reads the reply as sendPost describes. Does not close
// `sockfd`. Null when the request could not be written or the read failed.
char* process_http(int sockfd, const char* host, const char* page, const char* poststr);

// The largest reply any peer request can have a reason to get: a stored
// value of the largest body the server takes, with room to spare.
constexpr std::size_t kMaxPeerReply = (16u << 20) + (64u << 10);

// Posts like sendPost, but the whole exchange (connect, write, read) ends by
// `deadline`, and at once when `stopFd` (if not -1) becomes readable. A
// reply longer than `maxReply` fails (kFailed) as soon as it is. Prints
// nothing; the caller reports.
PostResult post_before(const std::string& host, int port, const std::string& page, const std::string& body,
                       std::chrono::steady_clock::time_point deadline, int stopFd = -1,
                       std::size_t maxReply = kMaxPeerReply);
// The same with the request target made by `page` once the connection is
// open, so what it says of time is said as the request leaves.
PostResult post_before(const std::string& host, int port, const std::function<std::string()>& page,
                       const std::string& body, std::chrono::steady_clock::time_point deadline, int stopFd = -1,
                       std::size_t maxReply = kMaxPeerReply);

// Connections kept open to peers of ours between exchanges, so that a hop
// costs a request rather than a TCP handshake. A request sent through it
// asks the peer to keep the connection (kept_connection.h); a peer that
// answers bare and closes (the original protocol) is spoken to exactly as
// post_before does. A few idle connections per peer are kept, for a short
// time; one that failed or was answered bare is closed. Thread-safe.
class KeptConnections {
 public:
  static constexpr std::size_t kIdlePerPeer = 4;
  static constexpr std::size_t kIdleInAll = 64;
  // Below the server's own idle limit (its I/O timeout), so that the peer
  // seldom closes a connection this side is about to use.
  static constexpr std::chrono::milliseconds kIdleFor{2000};

  KeptConnections() = default;
  ~KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // post_before over a kept connection when one is idle. A kept connection
  // the peer closed before it took the request is not counted as a reply:
  // the request goes again on a new connection.
  PostResult post(const std::string& host, int port, const std::function<std::string()>& page,
                  const std::string& body, std::chrono::steady_clock::time_point deadline, int stopFd = -1,
                  std::size_t maxReply = kMaxPeerReply);

  // Idle connections held now (for tests and figures).
  std::size_t idle() const;

 private:
  using Peer = std::pair<uint32_t, uint16_t>;  // address and port, network order
  struct Idle {
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  int take(const Peer& peer);
  void give(const Peer& peer, int fd);

  mutable NIMBRET::DHT::UTILS::THREAD::Mutex mu_;
  std::map<Peer, std::deque<Idle>> idle_ GUARDED_BY(mu_);
  std::size_t count_ GUARDED_BY(mu_) = 0;
};

// Dotted IPv4 text of the host's own name, or null when it does not resolve.
// The text lives in per-thread storage that the thread's next call
// overwrites; do not free it.
char* getLocalIp();

#endif  // NIMBRET_DHT_CORE_TRANSPORT_HTTP_HTTPOPERATIONS_H
