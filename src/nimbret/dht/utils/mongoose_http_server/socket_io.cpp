#include "socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>


namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace MONGOOSE {

namespace {

constexpr std::size_t kReadChunk = 16384;  // one recv into a stack buffer

// Waits until fd has `events`, the deadline passes or stopFd is readable.
IoResult wait_for(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return IoResult::kTimeout;
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    // Round up so that a sub-millisecond rest still waits instead of spinning.
    int rc = poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return IoResult::kClosed;
    }
    if (fds[1].revents != 0) return IoResult::kStopped;
    if (fds[0].revents != 0) return IoResult::kDone;  // ready, or an error recv/send reports
  }
}

// Reads are tried first and waited for only when nothing is there yet.
bool try_again(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

std::string error_text(int error) {
  char buf[256];
  return strerror_r(error, buf, sizeof buf);  // GNU form: returns the text
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::size_t send_all(int fd, int stopFd, const char* data, std::size_t len,
                     std::chrono::milliseconds stall) {
  std::size_t sent = 0;
  while (sent < len) {
    ssize_t n = send(fd, data + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // peer gone
    if (wait_for(fd, POLLOUT, stopFd, Clock::now() + stall) != IoResult::kDone) break;
  }
  return sent;
}

void shutdown_and_drain(int fd, int stopFd, Clock::time_point deadline, std::size_t limit) {
  ::shutdown(fd, SHUT_WR);
  char chunk[kReadChunk];
  std::size_t dropped = 0;
  bool arriving = false;  // the client is still sending: wait for the rest
  while (dropped < limit) {
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (!try_again(errno) || !arriving) return;
      if (wait_for(fd, POLLIN, stopFd, deadline) != IoResult::kDone) return;
      continue;
    }
    arriving = true;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace MONGOOSE
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
