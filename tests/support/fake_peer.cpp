/*
 * Serves canned HTTP replies on a loopback port from one background thread, handling one
 * connection at a time. serve waits on the listening socket and an eventfd, reads a request head,
 * records its target, and replies with the text registered for its path or with a 404. The
 * destructor signals the eventfd and joins the thread.
 */
#include "support/fake_peer.h"

#include "support/node_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace nimbret_test {

namespace {

constexpr int kReadLimitMs = 2000;

// Reads one request head (and ignores any body) from `fd`; its target, or "".
std::string read_target(int fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the head, giving up after 64 KiB; each wait for data is
  // bounded by kReadLimitMs, and a timeout or a closed connection gives "".
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReadLimitMs) <= 0) return "";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    head.append(buf, static_cast<std::size_t>(n));
  }
  // The target is the second word of the request line: "POST /a?b HTTP/1.1" gives "/a?b".
  std::size_t first = head.find(' ');
  std::size_t second = head.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return "";
  return head.substr(first + 1, second - first - 1);
}

}  // namespace

FakePeer::FakePeer(int port) {
  listenFd_ = listen_on_loopback(port, 64);
  if (listenFd_ < 0) throw std::runtime_error("fake peer cannot listen on " + std::to_string(port));
  // The destructor writes to this to wake serve's poll.
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

FakePeer::~FakePeer() {
  std::uint64_t one = 1;
  if (write(stopFd_, &one, sizeof one) < 0) {
    // The thread then ends at its next accept timeout at the latest.
  }
  thread_.join();
  close(listenFd_);
  close(stopFd_);
}

void FakePeer::answer(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[path] = std::move(reply);
}

std::vector<std::string> FakePeer::targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

void FakePeer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) continue;
    // A stop request ends the loop before any pending connection is taken.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::string target = read_target(fd);
    const std::string path = target.substr(0, target.find('?'));
    std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Every target is recorded, including an unreadable request as "".
      targets_.push_back(target);
      auto it = replies_.find(path);
      // The reply function runs while mu_ is held, so it must not call answer or targets.
      if (it != replies_.end()) reply = it->second(target);
    }
    std::size_t sent = 0;
    while (sent < reply.size()) {
      ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Shutting down the write side first marks the end of the reply for a client that reads until
    // the connection closes.
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}

}  // namespace nimbret_test
