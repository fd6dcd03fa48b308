// The benchmark tools' one request to a node on 127.0.0.1: a POST with no
// body, read until the node closes the connection.
#ifndef NIMBRET_BENCH_LOOPBACK_POST_H
#define NIMBRET_BENCH_LOOPBACK_POST_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

// The whole reply, or nothing: no connection, a silence past `limit`, or a
// reply longer than `maxReply` (not a node's).
inline std::optional<std::string> loopback_post(int port, const std::string& target, std::chrono::milliseconds limit,
                                                std::size_t maxReply) {
  using Clock = std::chrono::steady_clock;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> result;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      std::string reply;
      const auto deadline = Clock::now() + limit;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[8192];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) break;
        if (n == 0) {
          result = std::move(reply);
          break;
        }
        reply.append(buf, static_cast<std::size_t>(n));
        if (reply.size() > maxReply) break;
      }
    }
  }
  close(fd);
  return result;
}

#endif  // NIMBRET_BENCH_LOOPBACK_POST_H
