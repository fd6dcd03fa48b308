// Starts the embedded HTTP server on the given port with one endpoint,
// "/bare", and runs until SIGTERM or SIGINT. Driven by scripts/bench_http.sh.
//
//   http_server_tool PORT
//   http_server_tool --slow PORT COUNT SECONDS
// The second form is a slow client: it opens COUNT connections to
// 127.0.0.1:PORT and sends one byte of a request head on each, every second,
// for SECONDS, then closes them.
//
// The handler's output is bare (the server adds nothing), so for an HTTP load
// generator to count it the handler writes a minimal complete response
// itself: status line, length, close, and a 10-byte body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nimbret/dht/utils/mongoose_http_server/mongoose.h"

namespace {

constexpr char kReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
    "Connection: close\r\n\r\n0123456789";

void bare(mg_connection* conn, const mg_request_info*, void*) {
  mg_write(conn, kReply, static_cast<int>(sizeof kReply - 1));
}

}  // namespace

// Holds `count` connections open, each sending one more byte a second.
int slow_clients(int port, int count, int seconds) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fds.push_back(fd);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  std::printf("%zu slow connections open\n", fds.size());
  std::fflush(stdout);
  const std::string head = "GET /bare HTTP/1.1\r\nX-Slow: ";
  for (int s = 0; s < seconds; ++s) {
    for (int fd : fds) send(fd, &head[static_cast<std::size_t>(s) % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    sleep(1);
  }
  for (int fd : fds) close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--slow") {
    return slow_clients(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT | %s --slow PORT COUNT SECONDS\n", argv[0], argv[0]);
    return 2;
  }
  // Block the stop signals before any server thread exists, so that every
  // thread inherits the mask and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  mg_context* ctx = mg_start();
  if (ctx == nullptr) return 1;
  mg_set_option(ctx, "ports", argv[1]);
  mg_set_uri_callback(ctx, "/bare", bare, nullptr);
  std::printf("listening on port %d\n", mg_get_listening_port(ctx));
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  mg_stop(ctx);
  return 0;
}
