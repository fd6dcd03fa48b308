// Bounded socket writing and closing for the embedded HTTP server's workers
// (requests are read by the event loop). Every wait also watches the
// server's stop descriptor, so that mg_stop wakes a thread blocked on a slow
// client at once. Sockets are non-blocking; sends never raise SIGPIPE.
#ifndef NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_SOCKET_IO_H
#define NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_SOCKET_IO_H

#include <chrono>
#include <cstddef>
#include <string>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace MONGOOSE {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for an error number; safe on any thread (strerror is not).
std::string error_text(int error);

enum class IoResult {
  kDone,     // what was asked for has arrived or left
  kClosed,   // the peer closed or the connection failed
  kTimeout,  // the deadline passed
  kStopped,  // the server is stopping
};

// Sends all `len` bytes; gives up when the peer takes nothing for `stall`.
// Returns the bytes sent.
std::size_t send_all(int fd, int stopFd, const char* data, std::size_t len,
                     std::chrono::milliseconds stall);

// Ends a connection politely: shuts down the sending side, then reads and
// drops what the peer still sends, so that closing with unread bytes does not
// reset the reply away. When nothing is waiting the connection closes at once
// (a client that sent its whole request sends nothing more); once bytes do
// arrive it keeps dropping until the peer closes, `limit` bytes have gone or
// the deadline passes.
void shutdown_and_drain(int fd, int stopFd, Clock::time_point deadline, std::size_t limit);

}  // namespace MONGOOSE
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_SOCKET_IO_H
