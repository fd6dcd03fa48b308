// The node's outgoing HTTP clients against a small recording server on
// 127.0.0.1: the bytes on the wire, the replies handed back, and every
// failure path (null replies for the POST client, exit status 1 for the
// tracker's GET client).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nimbret/dht/core/transport/http/HttpOperations.h"
#include "nimbret/dht/utils/HttpClient.h"
#include "nimbret/dht/utils/mongoose_http_server/mongoose.h"
#include "support/node_process.h"

namespace {

// Every wait of the test server ends after this, so a broken client cannot
// hang the suite.
constexpr int kServerWaitMs = 10000;
// Shortened client limits so a silent server is detected quickly.
constexpr int kTestConnectMs = 2000;
constexpr int kTestReadMs = 300;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kServerWaitMs) > 0;
}

// Length of a complete request in `data` (head + Content-length bytes), or 0
// while it is incomplete.
std::size_t complete_request_size(const std::string& data) {
  const std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::string head = data.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t body = 0;
  const std::size_t at = head.find("content-length:");
  if (at != std::string::npos) body = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  const std::size_t total = head_end + 4 + body;
  return data.size() >= total ? total : 0;
}

// Accepts `connections` connections one after another on 127.0.0.1. For
// each it reads the request, writes the scripted reply pieces (or nothing,
// when `answer` is false), shuts its sending side and records every byte the
// client sends until the client closes.
class RecordingServer {
 public:
  using Reply = std::function<std::vector<std::string>(const std::string& request)>;

  RecordingServer(Reply reply, int connections = 1, bool answer = true)
      : reply_(std::move(reply)), answer_(answer) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "test server cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        if (!wait_readable(listen_fd_)) return;
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        serve(fd);
        close(fd);
      }
    });
  }
  ~RecordingServer() {
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }

  int port() const { return port_; }
  // Every byte received on each connection, in accept order. Waits (bounded)
  // until the server has served all its connections; call once, after the
  // clients have finished.
  std::vector<std::string> received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve(int fd) {
    std::string data;
    char buf[4096];
    while (complete_request_size(data) == 0) {
      if (!wait_readable(fd)) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    if (answer_) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bool first = true;
      for (const std::string& piece : reply_(data)) {
        // A pause between pieces makes them arrive as separate chunks.
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        first = false;
        send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      }
      shutdown(fd, SHUT_WR);
    }
    // Keep recording until the client closes: shows nothing follows the body.
    while (wait_readable(fd)) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    received_.push_back(data);
  }

  Reply reply_;
  bool answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> received_;  // written by thread_ only, read after joining it
};

RecordingServer::Reply fixed(std::string text) {
  return [text](const std::string&) { return std::vector<std::string>{text}; };
}

// A loopback port that nothing listens on: bound once, then released.
int dead_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override { set_http_client_timeouts(kTestConnectMs, kTestReadMs); }
  void TearDown() override { set_http_client_timeouts(kHttpConnectTimeoutMs, kHttpReadTimeoutMs); }
};

// ---- POST client ----

TEST_F(HttpClientTest, RequestBytesOnTheWire) {
  struct Case {
    const char* host;
    const char* page;
    const char* body;
    std::string wire;
  };
  const std::string type = "Content-type: application/x-www-form-urlencoded\r\n";
  const Case kCases[] = {
      {"127.0.0.1", "/getpred?oid=n1", "",
       "POST /getpred?oid=n1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + type + "Content-length: 0\r\n\r\n"},
      {"127.0.0.1", "/put", "key=a&value=b%20c",
       "POST /put HTTP/1.1\r\nHost: 127.0.0.1\r\n" + type + "Content-length: 17\r\n\r\nkey=a&value=b%20c"},
      {"localhost", "/ping", "",
       "POST /ping HTTP/1.1\r\nHost: localhost\r\n" + type + "Content-length: 0\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    RecordingServer server(fixed("ok"));
    HeapText reply(sendPost(c.host, server.port(), c.page, c.body));
    ASSERT_NE(nullptr, reply) << c.page;
    EXPECT_STREQ("ok", reply.get());
    const auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.wire, got[0]) << c.page;
  }
}

TEST_F(HttpClientTest, LongRequestIsNotCut) {
  const std::string body(100000, 'v');
  const std::string page = "/put?" + std::string(20000, 'k');
  RecordingServer server(fixed(""));
  HeapText reply(sendPost("127.0.0.1", server.port(), page.c_str(), body.c_str()));
  ASSERT_NE(nullptr, reply);
  const auto got = server.received();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0u, got[0].find("POST " + page + " HTTP/1.1\r\n"));
  EXPECT_NE(std::string::npos, got[0].find("Content-length: 100000\r\n\r\n" + body));
}

TEST_F(HttpClientTest, RepliesAreHandedBackAsText) {
  std::string long_reply(200 * 1024, '\0');
  for (std::size_t i = 0; i < long_reply.size(); ++i) long_reply[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name, sent, seen;
  };
  const Case kCases[] = {
      {"empty", "", ""},
      {"node text", "17@127.0.0.1:8000", "17@127.0.0.1:8000"},
      {"longer than one read", long_reply, long_reply},
      {"zero byte ends the text", std::string("abc\0def", 7), "abc"},
  };
  for (const auto& c : kCases) {
    RecordingServer server(fixed(c.sent));
    HeapText reply(sendPost("127.0.0.1", server.port(), "/get", ""));
    ASSERT_NE(nullptr, reply) << c.name;
    EXPECT_EQ(c.seen.size(), std::strlen(reply.get())) << c.name;
    EXPECT_EQ(c.seen, std::string(reply.get())) << c.name;
  }
}

TEST_F(HttpClientTest, NoListenerGivesNullQuietly) {
  testing::internal::CaptureStderr();
  char* reply = sendPost("127.0.0.1", dead_port(), "/getpred", "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, reply);
  std::free(reply);
  EXPECT_EQ("", err);
}

TEST_F(HttpClientTest, UnresolvableHostGivesNullAndMessage) {
  testing::internal::CaptureStderr();
  char* reply = sendPost("no-such-host.invalid", 80, "/getpred", "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, reply);
  std::free(reply);
  const std::string prefix = " gethostbyname error for host: no-such-host.invalid: ";
  EXPECT_EQ(prefix, err.substr(0, prefix.size())) << err;
  EXPECT_GT(err.size(), prefix.size());
  EXPECT_NE('\n', err.back());
}

TEST_F(HttpClientTest, SilentPeerGivesNullAfterReadTimeout) {
  RecordingServer server(fixed("never sent"), 1, /*answer=*/false);
  char* reply = sendPost("127.0.0.1", server.port(), "/findsucc", "");
  EXPECT_EQ(nullptr, reply);
  std::free(reply);
}

TEST_F(HttpClientTest, ConcurrentCallersGetTheirOwnReplies) {
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 20;
  // Each reply is the request target the server saw.
  RecordingServer server(
      [](const std::string& request) {
        const std::size_t from = request.find(' ') + 1;
        return std::vector<std::string>{request.substr(from, request.find(' ', from) - from)};
      },
      kThreads * kCallsEach);
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string page = "/findsucc?id=" + std::to_string(t) + "_" + std::to_string(i);
        HeapText reply(sendPost("127.0.0.1", server.port(), page.c_str(), ""));
        if (reply && page == reply.get()) ++right;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kThreads * kCallsEach, right.load());
}

TEST(LocalIp, DottedTextOrNull) {
  for (int i = 0; i < 2; ++i) {
    const char* ip = getLocalIp();
    if (ip == nullptr) continue;  // a host name that does not resolve
    in_addr parsed{};
    EXPECT_EQ(1, inet_pton(AF_INET, ip, &parsed)) << ip;
  }
}

// ---- GET client ----

TEST(BuildGetQuery, ExactTextAndSlashMessage) {
  struct Case {
    const char* page;
    const char* target;
    std::string message;
  };
  const Case kCases[] = {
      {"announce", "/announce", ""},
      {"/announce", "/announce", "Removing leading \"/\", converting /announce to announce\n"},
      {"//announce", "//announce", "Removing leading \"/\", converting //announce to /announce\n"},
  };
  for (const auto& c : kCases) {
    testing::internal::CaptureStderr();
    HeapText query(build_get_query("tracker.example", c.page));
    EXPECT_EQ(c.message, testing::internal::GetCapturedStderr()) << c.page;
    ASSERT_NE(nullptr, query);
    EXPECT_EQ(std::string("GET ") + c.target +
                  " HTTP/1.1\r\nHost: tracker.example\r\nUser-Agent: NIMBRET DHT V1.0\r\n\r\n",
              query.get())
        << c.page;
  }
}

TEST(GetIp, DottedTextOfTheHost) {
  const std::pair<const char*, const char*> kCases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"127.100.100.100", "127.100.100.100"}, {"localhost", "127.0.0.1"}};
  for (const auto& c : kCases) {
    HeapText ip(get_ip(c.first));
    EXPECT_STREQ(c.second, ip.get()) << c.first;
  }
}

TEST_F(HttpClientTest, HttpGetReturnsAndPrintsTheBody) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string body;
  };
  const Case kCases[] = {
      {"one chunk", {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npeers=3"}, "peers=3"},
      {"separator split", {"HTTP/1.1 200 OK\r\nX: y\r\n\r", "\npeers=4"}, "peers=4"},
      {"body in later chunks", {"HTTP/1.1 200 OK\r\n\r\nab", "cd"}, "abcd"},
      {"no separator", {"HTTP/1.1 200 OK\r\n"}, ""},
  };
  for (const auto& c : kCases) {
    const auto pieces = c.pieces;
    RecordingServer server([pieces](const std::string&) { return pieces; });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    HeapText body(http_get("127.0.0.1", server.port(), "/announce"));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string query = "GET /announce HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: NIMBRET DHT V1.0\r\n\r\n";
    ASSERT_NE(nullptr, body) << c.name;
    EXPECT_EQ(c.body, body.get()) << c.name;
    EXPECT_EQ(c.body, out) << c.name;
    EXPECT_EQ("IP is 127.0.0.1\nRemoving leading \"/\", converting /announce to announce\n"
              "Query is:\n<<START>>\n" + query + "<<END>>\n",
              err)
        << c.name;
    const auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(query, got[0]) << c.name;
  }
}

TEST(HttpGetDeathTest, FailuresEndTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int port = dead_port();
  EXPECT_EXIT(http_get("127.0.0.1", port, "x"), testing::ExitedWithCode(1),
              "IP is 127.0.0.1\nCould not connect: Connection refused\n");
  EXPECT_EXIT(http_get("no-such-host.invalid", 80, "x"), testing::ExitedWithCode(1), "^Can't get IP: .+\n$");
}

}  // namespace

// ---- kept connections ----

namespace {

using KeptClock = std::chrono::steady_clock;

// The client port of the connection each request came on.
void h_port(mg_connection* conn, const mg_request_info* info, void*) { mg_printf(conn, "%d", info->remote_port); }

// The embedded server, answering /port, with a short idle limit.
class KeptServer {
 public:
  KeptServer() {
    ctx_ = mg_start();
    mg_set_option(ctx_, "io_timeout_ms", "400");
    mg_set_option(ctx_, "ports", "0");
    mg_set_uri_callback(ctx_, "/port", h_port, nullptr);
  }
  ~KeptServer() { mg_stop(ctx_); }
  int port() const { return mg_get_listening_port(ctx_); }

 private:
  mg_context* ctx_ = nullptr;
};

// Whether this host's TCP connection from local port `localPort` to
// `remotePort` has been closed by the other end (CLOSE_WAIT in
// /proc/net/tcp): the peer closed it and this side has not yet.
bool closed_by_peer(int localPort, int remotePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, state = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x", &local, &remote, &state) != 3) continue;
    if (static_cast<int>(local) == localPort && static_cast<int>(remote) == remotePort) return state == 0x08;
  }
  return false;
}

PostResult kept_post(KeptConnections& kept, int port, const std::string& page = "/port") {
  return kept.post("127.0.0.1", port, [page] { return page; }, "", KeptClock::now() + std::chrono::seconds(5));
}

}  // namespace

// Requests to a peer of ours share one connection; one the peer closed
// while it was idle is replaced without the caller seeing it.
TEST(KeptConnections, RequestsToAPeerOfOursShareAConnection) {
  KeptServer server;
  KeptConnections kept;
  const PostResult first = kept_post(kept, server.port());
  ASSERT_TRUE(first.status.ok()) << first.status.message();
  EXPECT_EQ(1u, kept.idle());
  for (int i = 0; i < 5; ++i) {
    const PostResult again = kept_post(kept, server.port());
    ASSERT_TRUE(again.status.ok()) << again.status.message();
    EXPECT_EQ(first.reply, again.reply) << "request " << i << " came on a new connection";
  }
  // The server closes an idle connection after 400 ms here.
  EXPECT_TRUE(nimbret_test::wait_until([&] { return closed_by_peer(std::stoi(first.reply), server.port()); },
                                       std::chrono::milliseconds(5000)))
      << "the server kept an idle connection past its limit";
  const PostResult later = kept_post(kept, server.port());
  ASSERT_TRUE(later.status.ok()) << later.status.message();
  EXPECT_NE(first.reply, later.reply);
  EXPECT_EQ(1u, kept.idle());
}

// Requests at once each get a connection; no more than a few stay idle.
TEST(KeptConnections, ConcurrentRequestsKeepAtMostAFewIdle) {
  KeptServer server;
  KeptConnections kept;
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) answered += kept_post(kept, server.port()).status.ok() ? 1 : 0;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(16 * 20, answered.load());
  EXPECT_LE(kept.idle(), KeptConnections::kIdlePerPeer);
  EXPECT_GE(kept.idle(), 1u);
}

// A kept connection the peer closed without a byte of reply (an idle
// connection it was closing as the request came) gets the request again on
// a new connection, unseen by the caller.
TEST(KeptConnections, APeerThatClosedAnIdleConnectionGetsTheRequestOnANewOne) {
  // Answers the first request of every connection framed, then reads the
  // next request and closes without a word.
  const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(listenFd, 8));
  ASSERT_EQ(0, getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len));
  std::atomic<int> connections{0};
  std::thread server([&] {
    for (int c = 0; c < 3; ++c) {
      if (!wait_readable(listenFd)) return;
      const int fd = accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      ++connections;
      for (int request = 0; request < 2; ++request) {
        std::string data;
        char buf[4096];
        while (complete_request_size(data) == 0 && wait_readable(fd)) {
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          data.append(buf, static_cast<std::size_t>(n));
        }
        if (request == 1 || data.empty()) break;
        const std::size_t at = data.find("X-Nimbret-Keep: ");
        const std::string token = at == std::string::npos ? "" : data.substr(at + 16, 16);
        const std::string reply = "HTTP/1.1 200 OK\r\nX-Nimbret-Keep: " + token + "\r\nContent-Length: 2\r\n\r\nok";
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (c == 2) break;  // the last connection: nothing more comes
      }
      close(fd);
    }
  });
  KeptConnections kept;
  const int port = ntohs(addr.sin_port);
  const PostResult first = kept_post(kept, port, "/x");
  EXPECT_TRUE(first.status.ok());
  EXPECT_EQ("ok", first.reply);
  const PostResult second = kept_post(kept, port, "/x");
  EXPECT_TRUE(second.status.ok()) << second.status.message();
  EXPECT_EQ("ok", second.reply);
  EXPECT_EQ(2, connections.load());
  kept_post(kept, port, "/x");  // lets the server's last accept end
  server.join();
  close(listenFd);
}

// A peer of the original protocol answers bare and closes: its reply is
// every byte it sent, also when it looks like a framed reply (a stored
// value can be any text), and nothing is kept.
TEST_F(HttpClientTest, APeerOfTheOriginalProtocolIsReadToItsClose) {
  const std::string lookalike = "HTTP/1.1 200 OK\r\nX-Nimbret-Keep: 0123456789abcdef\r\nContent-Length: 2\r\n\r\nabcdef";
  for (const std::string& bare : {std::string("12@127.0.0.1:8001"), lookalike, std::string("HTTP/1.1 404 Not Found\r\n\r\n")}) {
    RecordingServer server(fixed(bare));
    KeptConnections kept;
    const PostResult r = kept_post(kept, server.port(), "/x");
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(bare, r.reply);
    EXPECT_EQ(0u, kept.idle());
    const std::vector<std::string> received = server.received();
    ASSERT_EQ(1u, received.size());
    EXPECT_NE(std::string::npos, received[0].find("\r\nX-Nimbret-Keep: ")) << received[0];
  }
}
