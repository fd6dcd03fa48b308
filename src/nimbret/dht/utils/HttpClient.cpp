// Tracker GET client. Beyond plain socket code: the connect is bounded by
// the connect timeout (a timeout ends the process like a refusal), and every
// receive by the read timeout (a timeout ends the reading like a failed
// receive); see SocketTimeouts.h.
#include "nimbret/dht/utils/HttpClient.h"
#include "nimbret/dht/utils/heap_text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kUserAgent = "NIMBRET DHT V1.0";
const char* const kQueryTemplate = "GET /%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n\r\n";
// Dotted IPv4 text: at most 15 characters and the terminator.
constexpr std::size_t kIpTextSize = 16;
// Bytes asked for per receive.
constexpr std::size_t kRecvChunk = 8192;
const char kHeadEnd[] = "\r\n\r\n";
constexpr std::size_t kHeadEndLen = sizeof kHeadEnd - 1;

}  // namespace

int create_tcp_socket() {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    std::perror("Can't create TCP socket");
    std::exit(1);
  }
  return sock;
}

char* get_ip(const char* host) {
  char* ip = static_cast<char*>(std::calloc(kIpTextSize, 1));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // getaddrinfo, not gethostbyname: the latter is not safe across threads.
  const int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    std::fprintf(stderr, "Can't get IP: %s\n", gai_strerror(rc));
    std::free(ip);
    std::exit(1);
  }
  const char* done = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, ip,
                               kIpTextSize);
  freeaddrinfo(res);
  if (done == nullptr) {
    std::perror("Can't resolve host");
    std::free(ip);
    std::exit(1);
  }
  return ip;
}

char* build_get_query(const char* host, const char* page) {
  const char* getpage = page;
  if (getpage[0] == '/') {
    getpage = page + 1;
    std::fprintf(stderr, "Removing leading \"/\", converting %s to %s\n", page, getpage);
  }
  const int n = std::snprintf(nullptr, 0, kQueryTemplate, getpage, host, kUserAgent);
  if (n < 0) return nullptr;
  const std::size_t size = static_cast<std::size_t>(n) + 1;
  char* query = static_cast<char*>(std::malloc(size));
  if (query == nullptr) return nullptr;
  std::snprintf(query, size, kQueryTemplate, getpage, host, kUserAgent);
  return query;
}

char* http_get(const char* host, int port, const char* page) {
  const int sock = create_tcp_socket();
  char* ip = get_ip(host);
  std::fprintf(stderr, "IP is %s\n", ip);

  // Every exit below releases what it holds first, so a leak checker in the
  // ending process has nothing to report.
  auto fail = [&](const char* prefix, char* query) {
    if (prefix != nullptr) std::perror(prefix);
    std::free(query);
    std::free(ip);
    close(sock);
    std::exit(1);
  };

  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  const int valid = inet_pton(AF_INET, ip, &remote.sin_addr);
  if (valid < 0) fail("Can't set remote->sin_addr.s_addr", nullptr);
  if (valid == 0) {
    std::fprintf(stderr, "%s is not a valid IP address\n", ip);
    fail(nullptr, nullptr);
  }
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (connect_with_timeout(sock, remote, http_client_connect_timeout_ms()) != 0) {
    fail("Could not connect", nullptr);
  }
  set_socket_io_timeouts(sock, http_client_read_timeout_ms());

  char* query = build_get_query(host, page);
  if (query == nullptr) fail("Can't build query", nullptr);
  std::fprintf(stderr, "Query is:\n<<START>>\n%s<<END>>\n", query);

  const std::size_t query_len = std::strlen(query);
  std::size_t sent = 0;
  while (sent < query_len) {
    // MSG_NOSIGNAL: a tracker that closed early gives an error, not SIGPIPE.
    const ssize_t n = send(sock, query + sent, query_len - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Can't send query", query);
    sent += static_cast<std::size_t>(n);
  }

  // The body starts after the first "\r\n\r\n". The last bytes of the head
  // are kept between receives, so a separator split across two chunks is
  // still found.
  std::string body;
  std::string head_tail;
  bool in_body = false;
  char buf[kRecvChunk];
  for (;;) {
    const ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("Error receiving data");
      break;
    }
    const char* start = buf;
    std::size_t len = static_cast<std::size_t>(n);
    if (!in_body) {
      const std::string window = head_tail + std::string(buf, len);
      const std::size_t at = window.find(kHeadEnd);
      if (at == std::string::npos) {
        head_tail = window.substr(window.size() > kHeadEndLen - 1 ? window.size() - (kHeadEndLen - 1) : 0);
        continue;
      }
      in_body = true;
      const std::size_t skip = at + kHeadEndLen - head_tail.size();
      start += skip;
      len -= skip;
    }
    std::fwrite(start, 1, len, stdout);
    std::fflush(stdout);
    body.append(start, len);
  }

  std::free(query);
  std::free(ip);
  close(sock);
  return to_heap_text(body);
}
