// Starts the embedded HTTP server on the given port with one endpoint,
// "/bare", and runs until SIGTERM or SIGINT. Driven by scripts/bench_http.sh.
//
// The handler's output is bare (the server adds nothing), so for an HTTP load
// generator to count it the handler writes a minimal complete response
// itself: status line, length, close, and a 10-byte body.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nimbret/dht/utils/mongoose_http_server/mongoose.h"

namespace {

constexpr char kReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
    "Connection: close\r\n\r\n0123456789";

void bare(mg_connection* conn, const mg_request_info*, void*) {
  mg_write(conn, kReply, static_cast<int>(sizeof kReply - 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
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
