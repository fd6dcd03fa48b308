#include "nimbret/dht/utils/SocketTimeouts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace {

std::atomic<int> g_connect_ms{kHttpConnectTimeoutMs};
std::atomic<int> g_read_ms{kHttpReadTimeoutMs};

// Waits for the pending connect on `fd` to finish, at most `timeout_ms` in
// total even when signals interrupt the wait.
int wait_connected(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) continue;  // the deadline check above ends the wait
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }
}

}  // namespace

void set_http_client_timeouts(int connect_ms, int read_ms) {
  if (connect_ms > 0) g_connect_ms.store(connect_ms);
  if (read_ms > 0) g_read_ms.store(read_ms);
}

int http_client_connect_timeout_ms() { return g_connect_ms.load(); }
int http_client_read_timeout_ms() { return g_read_ms.load(); }

int connect_with_timeout(int fd, const sockaddr_in& addr, int timeout_ms) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) rc = wait_connected(fd, timeout_ms);
  const int saved = errno;
  // Back to blocking: the exchange itself is bounded by the socket timeouts.
  if (fcntl(fd, F_SETFL, flags) != 0 && rc == 0) return -1;
  errno = saved;
  return rc;
}

void set_socket_io_timeouts(int fd, int timeout_ms) {
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  // Failure only means the descriptor is no socket; the exchange then fails
  // on its first send or receive anyway.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
