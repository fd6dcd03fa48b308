// The embedded HTTP server over real sockets on 127.0.0.1: dispatch, bare
// handler output, arguments, status responses, hostile clients, static files
// and the fatal start-up errors.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "nimbret/dht/utils/mongoose_http_server/mongoose.h"
#include "support/node_process.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using nimbret_test::read_file;

constexpr milliseconds kClientLimit{10000};    // a reply (or the close) must come within this
constexpr const char* kTestIoTimeout = "300";  // ms; keeps the slow-client cases short
constexpr int kBigReply = 9000;
constexpr int kWriteReply = 100 * 1024;

// ---- handlers ----

void h_text(mg_connection* conn, const mg_request_info*, void* tag) {
  mg_printf(conn, "%s", static_cast<const char*>(tag));
}

void h_echo(mg_connection* conn, const mg_request_info* info, void*) {
  mg_printf(conn, "%s %s q=%s ip=%ld v=%d.%d body=", info->request_method, info->uri,
            info->query_string ? info->query_string : "(null)", info->remote_ip,
            info->http_version_major, info->http_version_minor);
  mg_write(conn, info->post_data, info->post_data_len);
}

// Looks up the variable named by the X-Name header.
void h_var(mg_connection* conn, const mg_request_info* info, void*) {
  const char* name = "";
  for (int i = 0; i < info->num_headers; ++i) {
    if (std::strcmp(info->http_headers[i].name, "X-Name") == 0) name = info->http_headers[i].value;
  }
  char* value = mg_get_var(conn, name);
  if (value == nullptr) {
    mg_printf(conn, "null");
  } else {
    mg_printf(conn, "[%s]", value);
  }
  mg_free(value);
}

void h_big(mg_connection* conn, const mg_request_info*, void*) {
  mg_printf(conn, "%s", std::string(kBigReply, 'x').c_str());
}

std::string write_pattern() {
  std::string s(kWriteReply, '\0');
  for (int i = 0; i < kWriteReply; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void h_write(mg_connection* conn, const mg_request_info*, void*) {
  std::string s = write_pattern();
  mg_write(conn, s.data(), static_cast<int>(s.size()));
}

// ---- client side ----

int connect_to(int port) { return nimbret_test::connect_loopback(port); }

void send_text(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close on us; that is what some cases test
    sent += static_cast<std::size_t>(n);
  }
}

struct Reply {
  std::string text;
  bool closed = false;  // the server closed (or reset) the connection in time
};

// Reads until the server closes, within kClientLimit.
Reply read_reply(int fd) {
  Reply r;
  auto deadline = Clock::now() + kClientLimit;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.text.append(buf, static_cast<std::size_t>(n));
  }
}

Reply round_trip(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  send_text(fd, request);
  Reply r = read_reply(fd);
  close(fd);
  return r;
}

std::string get(int port, const std::string& target) {
  return round_trip(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n").text;
}

int status_of(const std::string& reply) {
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12) return -1;
  return std::stoi(reply.substr(9, 3));
}

std::string body_of(const std::string& reply) {
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

int count_threads() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Times the server's threads were woken (voluntary switches: each sleep
// that ended), summed over those alive now.
long server_wakeups() {
  long n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    if (name != "nimbret-http") continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

// ---- fixture ----

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = mg_start();
    ASSERT_NE(nullptr, ctx_);
    ASSERT_EQ(1, mg_set_option(ctx_, "root", root_.path().c_str()));
    ASSERT_EQ(1, mg_set_option(ctx_, "io_timeout_ms", kTestIoTimeout));
    ASSERT_EQ(1, mg_set_option(ctx_, "ports", "0"));
    port_ = mg_get_listening_port(ctx_);
    ASSERT_GT(port_, 0);
    // Bound after the server started: binding while it runs is allowed.
    mg_set_uri_callback(ctx_, "/getpred", h_text, const_cast<char*>("pred"));
    mg_set_uri_callback(ctx_, "/a*", h_text, const_cast<char*>("a-star"));
    mg_set_uri_callback(ctx_, "/ab", h_text, const_cast<char*>("ab"));
    mg_set_uri_callback(ctx_, "/b/*/c", h_text, const_cast<char*>("bc"));
    mg_set_uri_callback(ctx_, "/bare", h_text, const_cast<char*>("hello"));
    mg_set_uri_callback(ctx_, "/echo", h_echo, nullptr);
    mg_set_uri_callback(ctx_, "/var", h_var, nullptr);
    mg_set_uri_callback(ctx_, "/big", h_big, nullptr);
    mg_set_uri_callback(ctx_, "/write", h_write, nullptr);
  }
  void TearDown() override { mg_stop(ctx_); }

  nimbret_test::TempDir root_;
  mg_context* ctx_ = nullptr;
  int port_ = 0;
};

TEST_F(HttpServerTest, DispatchesByWholePathInBindingOrder) {
  struct Case {
    const char* target;
    const char* reply;  // null: not found by the static-file handling
  };
  const Case kCases[] = {
      {"/getpred", "pred"},  {"/getpred?x=1&y", "pred"}, {"/getpred/", nullptr},
      {"/GETPRED", nullptr}, {"/%67etpred", "pred"},     {"/x/../getpred", "pred"},
      {"//getpred", "pred"}, {"/ab", "a-star"},          {"/b/1/2/c", "bc"},
      {"/b/c", nullptr},     {"/bare%", nullptr},        {"/bare%4", nullptr},
      {"/%zz", nullptr},
  };
  for (const auto& c : kCases) {
    std::string reply = get(port_, c.target);
    if (c.reply) {
      EXPECT_EQ(c.reply, reply) << c.target;  // bare: nothing added by the server
    } else {
      EXPECT_EQ(404, status_of(reply)) << c.target;
    }
  }
}

TEST_F(HttpServerTest, HandsHandlersTheRequestInformation) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string ip = std::to_string(0x7f000001L);
  const Case kCases[] = {
      {"GET /echo HTTP/1.1\r\n\r\n", "GET /echo q=(null) ip=" + ip + " v=1.1 body="},
      {"GET /echo? HTTP/1.0\r\n\r\n", "GET /echo q= ip=" + ip + " v=1.0 body="},
      {"GET /echo?a=1?b%41 HTTP/1.1\r\n\r\n", "GET /echo q=a=1?b%41 ip=" + ip + " v=1.1 body="},
      {"HEAD /echo HTTP/1.1\r\n\r\n", "HEAD /echo q=(null) ip=" + ip + " v=1.1 body="},
      {"DELETE /echo HTTP/1.1\r\n\r\n", "DELETE /echo q=(null) ip=" + ip + " v=1.1 body="},
      {"PUT /echo HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc",
       "PUT /echo q=(null) ip=" + ip + " v=1.1 body=abc"},
      {"POST /echo?k=v HTTP/1.1\r\nCONTENT-LENGTH: 5\r\n\r\nx,y,z",
       "POST /echo q=k=v ip=" + ip + " v=1.1 body=x,y,z"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "POST /echo q=(null) ip=" + ip + " v=1.1 body="},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.reply, round_trip(port_, c.request).text) << c.request;
}

TEST_F(HttpServerTest, ReadsABodyThatArrivesInPieces) {
  int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  send_text(fd, "POST /echo HTTP/1.1\r\nContent-Length: 6\r\n\r\nab");
  std::this_thread::sleep_for(milliseconds(50));
  send_text(fd, "cdef");
  Reply r = read_reply(fd);
  close(fd);
  EXPECT_EQ("body=abcdef", r.text.substr(r.text.find("body=")));
}

TEST_F(HttpServerTest, GetVarFollowsTheFormRules) {
  struct Case {
    std::string method, query, body, name;
    std::string reply;
  };
  const Case kCases[] = {
      {"GET", "?key=abc", "", "key", "[abc]"},
      {"GET", "?KEY=abc", "", "kEy", "[abc]"},
      {"GET", "?akey=1&key=2", "", "key", "[2]"},
      {"GET", "?key2=1", "", "key", "null"},
      {"GET", "", "", "key", "null"},
      {"GET", "?key=a+b%21", "", "key", "[a b!]"},
      {"GET", "?key=a%2", "", "key", "[a%2]"},
      {"GET", "?key=x%00y", "", "key", "[x]"},
      {"GET", "?key=", "", "key", "[]"},
      {"GET", "?key=1&key=2", "", "key", "[1]"},
      {"POST", "?key=query", "key=body", "key", "[body]"},
      {"POST", "?key=query", "other=1", "key", "[query]"},
      {"POST", "?key=query", "", "key", "[query]"},
      {"POST", "", "a=1&key=b+o%64y", "key", "[b ody]"},
  };
  for (const auto& c : kCases) {
    std::string request = c.method + " /var" + c.query + " HTTP/1.1\r\nX-Name: " + c.name +
                          "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
                          c.body;
    EXPECT_EQ(c.reply, round_trip(port_, request).text) << request;
  }
}

TEST_F(HttpServerTest, PrintfCutsLongRepliesAndWriteSendsEverything) {
  EXPECT_EQ(std::string(8191, 'x'), get(port_, "/big"));
  EXPECT_EQ(write_pattern(), get(port_, "/write"));
}

TEST_F(HttpServerTest, AnswersBrokenRequestsWithTheirStatus) {
  struct Case {
    std::string request;
    int status;
  };
  const Case kCases[] = {
      {"GET /bare HTTP/2.0\r\n\r\n", 505},
      {"GET /bare HTTP/1.2\r\n\r\n", 505},
      {"GET bare HTTP/1.1\r\n\r\n", 400},
      {"GET  /bare HTTP/1.1\r\n\r\n", 400},
      {"BREW /bare HTTP/1.1\r\n\r\n", 400},
      {"GET /bare\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\n\r\n", 411},
      {"POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", 413},
      {"GET /a%00b HTTP/1.1\r\n\r\n", 400},
      {std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), 400},
      {"GET /bare HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {std::string("\x16\x03\x01\x02\x00\x01\xff\xfe\r\n\r\n", 12), 400},
      {"PUT /nothing-here HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 401},
      {"DELETE /nothing-here HTTP/1.1\r\n\r\n", 401},
      {"GET /nothing-here HTTP/1.1\r\n\r\n", 404},
  };
  for (const auto& c : kCases) {
    std::string reply = round_trip(port_, c.request).text;
    EXPECT_EQ(c.status, status_of(reply)) << c.request;
    if (c.status == 401) {
      EXPECT_NE(std::string::npos, reply.find("\r\nWWW-Authenticate: "));
    }
  }
}

TEST_F(HttpServerTest, ClosesWithoutReplyOnOversizedSlowOrShortRequests) {
  struct Case {
    std::string request;
    bool halfClose;  // the client shuts its sending side after the request
  };
  const Case kCases[] = {
      {"GET /bare HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", false},
      {std::string(20000, '\x01'), false},
      {"GET /bare HTT", false},
      {"GET /bare HTT", true},
      {"POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false},
      {"POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true},
      {"", false},
  };
  for (const auto& c : kCases) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, c.request);
    if (c.halfClose) shutdown(fd, SHUT_WR);
    Reply r = read_reply(fd);
    close(fd);
    EXPECT_TRUE(r.closed) << c.request.substr(0, 60);
    EXPECT_EQ("", r.text) << c.request.substr(0, 60);
  }
  EXPECT_EQ("hello", get(port_, "/bare"));
}

TEST_F(HttpServerTest, HeadExactlyAtTheLimitIsServed) {
  std::string start = "GET /bare HTTP/1.1\r\nX: ";
  std::string request = start + std::string(8192 - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(8192u, request.size());
  EXPECT_EQ("hello", round_trip(port_, request).text);
  EXPECT_EQ("",
            round_trip(port_, start + std::string(8192 - start.size() - 3, 'a') + "\r\n\r\n").text);
}

TEST_F(HttpServerTest, SurvivesAThousandConnectionsOpenedAndClosedAtOnce) {
  constexpr int kConnections = 1000;
  rlimit lim{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  ASSERT_GE(lim.rlim_cur, static_cast<rlim_t>(2 * kConnections + 100))
      << "descriptor limit too low";
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connect_to(port_);
    if (fd >= 0) fds.push_back(fd);
  }
  EXPECT_EQ(static_cast<std::size_t>(kConnections), fds.size());
  for (int fd : fds) close(fd);
  EXPECT_EQ("hello", get(port_, "/bare"));
}

TEST_F(HttpServerTest, ServesManyClientsAtOnce) {
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        std::string v = std::to_string(t * 1000 + i);
        std::string body = "key=" + v;
        std::string reply =
            round_trip(port_, "POST /var HTTP/1.1\r\nX-Name: key\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body)
                .text;
        if (reply == "[" + v + "]") ++good;
      }
    });
  }
  // Binding while requests are served is safe.
  mg_set_uri_callback(ctx_, "/late", h_text, const_cast<char*>("late"));
  for (auto& c : clients) c.join();
  EXPECT_EQ(kClients * kRequestsEach, good.load());
  EXPECT_EQ("late", get(port_, "/late"));
}

TEST_F(HttpServerTest, ServesFilesByteForByteAndHeadWithoutBody) {
  std::filesystem::create_directory(root_.path() + "/data");
  std::string content;
  for (int i = 0; i < 256 * 40; ++i) content += static_cast<char>(i % 256);
  root_.write("data/key1", content);
  std::string reply = get(port_, "/data/key1");
  EXPECT_EQ(200, status_of(reply));
  EXPECT_NE(std::string::npos, reply.find("\r\nContent-Length: " + std::to_string(content.size())));
  EXPECT_EQ(content, body_of(reply));

  // POST to a path without a handler is served like GET; HEAD sends no body.
  EXPECT_EQ(
      content,
      body_of(round_trip(port_, "POST /data/key1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n").text));
  std::string head = round_trip(port_, "HEAD /data/key1 HTTP/1.1\r\n\r\n").text;
  EXPECT_EQ(200, status_of(head));
  EXPECT_EQ("", body_of(head));
}

TEST_F(HttpServerTest, ListsDirectoriesWithEscapedNames) {
  std::filesystem::create_directory(root_.path() + "/data");
  root_.write("data/<b>&\"x'.txt", "1");
  root_.write("data/plain", "2");
  std::filesystem::create_directory(root_.path() + "/data/sub");
  std::string reply = get(port_, "/data/");
  EXPECT_EQ(200, status_of(reply));
  std::string page = body_of(reply);
  EXPECT_NE(std::string::npos, page.find(">&lt;b&gt;&amp;&quot;x&#39;.txt</a>")) << page;
  EXPECT_NE(std::string::npos, page.find("href=\"/data/%3Cb%3E%26%22x%27.txt\"")) << page;
  EXPECT_NE(std::string::npos, page.find("href=\"/data/plain\""));
  EXPECT_NE(std::string::npos, page.find("href=\"/data/sub/\""));
  EXPECT_EQ(std::string::npos, page.find("<b>&"));
}

TEST(HttpServerTraversalTest, NothingOutsideTheRootIsServed) {
  nimbret_test::TempDir outer;
  outer.write("secret.txt", "SECRET");
  std::string root = outer.path() + "/root";
  std::filesystem::create_directory(root);
  std::filesystem::create_directory(root + "/sub");
  std::filesystem::create_symlink(outer.path() + "/secret.txt", root + "/link");
  std::filesystem::create_directory_symlink(outer.path(), root + "/dirlink");
  std::filesystem::create_symlink("../../secret.txt", root + "/sub/rel");
  std::ofstream(root + "/inside.txt") << "inside";
  std::filesystem::create_symlink(root + "/inside.txt", root + "/inlink");

  mg_context* ctx = mg_start();
  ASSERT_NE(nullptr, ctx);
  mg_set_option(ctx, "root", root.c_str());
  mg_set_option(ctx, "ports", "0");
  int port = mg_get_listening_port(ctx);
  const char* kTargets[] = {
      "/../secret.txt",        "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
      "/sub/../../secret.txt", "//../secret.txt",    "/link",
      "/dirlink/secret.txt",   "/dirlink/",          "/sub/rel",
      "/..%2f..%2fsecret.txt", "//etc/passwd",       "/%00/../secret.txt",
  };
  for (const char* target : kTargets) {
    std::string reply = get(port, target);
    int status = status_of(reply);
    EXPECT_TRUE(status == 403 || status == 404 || status == 400) << target << ": " << status;
    EXPECT_EQ(std::string::npos, reply.find("SECRET")) << target;
  }
  EXPECT_EQ("inside", body_of(get(port, "/inlink")));  // links that stay inside are fine
  mg_stop(ctx);
}

TEST(HttpServerLimitsTest, RefusesTheFortyFirstHandler) {
  mg_context* ctx = mg_start();
  ASSERT_NE(nullptr, ctx);
  mg_set_option(ctx, "ports", "0");
  int port = mg_get_listening_port(ctx);
  std::vector<std::string> paths;
  for (int i = 0; i < 41; ++i) paths.push_back("/h" + std::to_string(i));
  testing::internal::CaptureStderr();
  for (const auto& p : paths) mg_set_uri_callback(ctx, p.c_str(), h_text, const_cast<char*>("ok"));
  EXPECT_EQ("Too many callbacks! Increase MAX_CALLBACKS.\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ("ok", get(port, "/h39"));
  EXPECT_EQ(404, status_of(get(port, "/h40")));
  mg_stop(ctx);
}

TEST(HttpServerLimitsTest, StopEndsEveryThreadWhileAClientStalls) {
  // A sanitizer runtime may start a helper thread with the first thread the
  // process creates; let that happen before counting.
  std::thread([] {}).join();
  int before = count_threads();
  mg_context* ctx = mg_start();
  ASSERT_NE(nullptr, ctx);
  mg_set_option(ctx, "ports", "0");  // default I/O timeout: the stall outlasts the test
  int port = mg_get_listening_port(ctx);
  int stalled = connect_to(port);
  ASSERT_GE(stalled, 0);
  send_text(stalled, "GET /x HTT");
  EXPECT_EQ(404, status_of(get(port, "/x")));  // a worker is up and serving
  mg_stop(ctx);
  // No thread of the server outlives it. Fewer than before is fine: threads
  // that are not the server's may end meanwhile (an emulator's own, an
  // earlier test's). One that is ending may still be counted for a moment
  // (seen once under qemu); one the server left would stay.
  EXPECT_TRUE(nimbret_test::wait_until([&] { return count_threads() <= before; }, std::chrono::seconds(5)))
      << count_threads() << " threads, " << before << " before";
  EXPECT_TRUE(read_reply(stalled).closed);
  close(stalled);
}

// ---- hostile and heavy load ----

TEST_F(HttpServerTest, ServesFilesOnlyBelowTheStaticPath) {
  ASSERT_EQ(1, mg_set_option(ctx_, "static_path", "/data"));
  for (const char* bad : {"data", "/data/", "/a/../b", ""}) EXPECT_EQ(0, mg_set_option(ctx_, "static_path", bad)) << bad;
  root_.write("settings.conf", "enc_key = 0123456789abcdef0123456789abcdef\n");
  root_.write("data/key", "value");
  ASSERT_EQ(0, symlink("../settings.conf", (root_.path() + "/data/lnk").c_str()));
  struct Case { std::string target; int status; };
  const Case kCases[] = {
      {"/settings.conf", 404},          {"/", 404},
      {"/./settings.conf", 404},        {"/data/../settings.conf", 404},
      {"/data/%2e%2e/settings.conf", 404}, {"/data%2F..%2Fsettings.conf", 404},
      {"/%73ettings.conf", 404},        {"//settings.conf", 404},
      {"/data/lnk", 403},               {"/datafile", 404},
      {"/data/key", 200},               {"/data/", 200},
      {"/data", 200},
  };
  for (const auto& c : kCases) {
    std::string reply = get(port_, c.target);
    EXPECT_EQ(c.status, status_of(reply)) << c.target;
    EXPECT_EQ(std::string::npos, reply.find("enc_key")) << c.target;
  }
  EXPECT_EQ(404, status_of(round_trip(port_, "PUT /settings.conf HTTP/1.1\r\nContent-Length: 1\r\n\r\nx").text));
  EXPECT_EQ("value", body_of(get(port_, "/data/key")));
}

// A handler that takes its time, so requests pile up on workers.
std::atomic<int> g_slowStarted{0};

void h_slow(mg_connection* conn, const mg_request_info*, void*) {
  ++g_slowStarted;
  std::this_thread::sleep_for(milliseconds(200));
  mg_printf(conn, "slow");
}

TEST_F(HttpServerTest, IdleWorkersEndAfterABurst) {
  ASSERT_EQ(1, mg_set_option(ctx_, "worker_idle_ms", "300"));
  mg_set_uri_callback(ctx_, "/slow", h_slow, nullptr);
  const int before = count_threads();
  std::vector<std::thread> clients;
  for (int i = 0; i < 30; ++i) clients.emplace_back([&] { get(port_, "/slow"); });
  std::this_thread::sleep_for(milliseconds(100));
  const int during = count_threads();
  for (auto& c : clients) c.join();
  EXPECT_GE(during, before + 20) << "the burst should need workers";
  // Requests now and then keep the last idle worker busy, not all of them.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ("hello", get(port_, "/bare"));
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_LE(count_threads(), before + 2) << "idle workers beyond the warm ones end";
}


// Paced views wait their turn without a thread, in order, while every other
// request is served at once; beyond the queue's bound they are answered 503.
TEST_F(HttpServerTest, PacedViewsWaitWithoutAThreadAndLeaveOthersServed) {
  mg_set_uri_callback(ctx_, "/view", h_text, const_cast<char*>("view"));
  mg_set_uri_callback(ctx_, "/other", h_text, const_cast<char*>("other"));
  ASSERT_EQ(1, mg_set_option(ctx_, "paced_paths", "/view,/other"));
  ASSERT_EQ(1, mg_set_option(ctx_, "paced_per_second", "5"));
  ASSERT_EQ(1, mg_set_option(ctx_, "worker_idle_ms", "200"));
  EXPECT_EQ(0, mg_set_option(ctx_, "paced_paths", "view"));
  EXPECT_EQ(0, mg_set_option(ctx_, "paced_per_second", "-1"));
  const int before = count_threads();
  constexpr int kViews = 30;
  std::atomic<int> served{0}, good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kViews; ++i) {
    clients.emplace_back([&] {
      if (get(port_, "/view") == "view") ++good;
      ++served;
    });
  }
  // Past the first few served back to back, the rest wait.
  ASSERT_TRUE(nimbret_test::wait_until([&] { return served.load() >= 9; }, kClientLimit));
  EXPECT_EQ("pred", get(port_, "/getpred"));
  // Each paced path has its own queue.
  EXPECT_EQ("other", get(port_, "/other"));
  EXPECT_LT(served.load(), kViews) << "the unpaced request waited behind the paced ones";
  // Once the workers the arrivals woke have gone idle and ended, only the
  // views' one serving thread is left beside the warm ones. This process's
  // own clients that still wait are threads too.
  std::this_thread::sleep_for(milliseconds(700));
  const int waitingClients = kViews - served.load();
  ASSERT_GE(waitingClients, 10);
  EXPECT_LE(count_threads() - waitingClients, before + 4) << "waiting views hold threads";
  for (auto& c : clients) c.join();
  EXPECT_EQ(kViews, good.load());

  // One a second: past the burst and the 64 that may wait, the rest are
  // refused at once; stopping the server closes the ones still waiting.
  ASSERT_EQ(1, mg_set_option(ctx_, "paced_per_second", "1"));
  std::atomic<int> refused{0};
  clients.clear();
  for (int i = 0; i < 90; ++i) {
    clients.emplace_back([&] {
      if (status_of(get(port_, "/view")) == 503) ++refused;
    });
  }
  EXPECT_TRUE(nimbret_test::wait_until([&] { return refused.load() >= 90 - 64 - 8 - 1; }, kClientLimit))
      << refused.load();
  mg_stop(ctx_);
  ctx_ = nullptr;
  for (auto& c : clients) c.join();
  EXPECT_LE(refused.load(), 90 - 64);
}

TEST_F(HttpServerTest, BodiesCostWhatArrivesAndTheirSumIsCapped) {
  ASSERT_EQ(1, mg_set_option(ctx_, "io_timeout_ms", "20000"));
  const long before = nimbret_test::resident_kib(getpid());
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, "POST /echo HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n");
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_LT(nimbret_test::resident_kib(getpid()) - before, 8 * 1024) << "announced bodies cost memory before they arrive";
  for (int fd : idle) close(fd);

  // Bodies that do arrive are held together up to a cap: the request that
  // would pass it is answered 503, the others are served.
  const std::string body(15 << 20, 'b');
  std::vector<int> big;
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n");
    send_text(fd, body);  // one byte short: each stays held until the last byte
    big.push_back(fd);
  }
  int refused = 0;
  for (int fd : big) {
    send_text(fd, "b");
    Reply r = read_reply(fd);
    close(fd);
    if (status_of(r.text) == 503) {
      ++refused;
      continue;
    }
    const std::size_t at = r.text.find("body=");
    ASSERT_NE(std::string::npos, at) << r.text.substr(0, 80);
    EXPECT_EQ(body.size() + 1, r.text.size() - at - 5);
  }
  EXPECT_EQ(1, refused);
  EXPECT_EQ("hello", get(port_, "/bare"));
}

TEST_F(HttpServerTest, SlowClientsCostASocketNotAThread) {
  ASSERT_EQ(1, mg_set_option(ctx_, "io_timeout_ms", "20000"));
  const int before = count_threads();
  std::vector<int> slow;
  for (int i = 0; i < 500; ++i) {
    int fd = connect_to(port_);
    if (fd >= 0) slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    const std::string head = "GET /bare HTTP/1.1\r\nX: ";
    for (std::size_t at = 0; !stop; ++at) {
      for (int fd : slow) send(fd, &head[at % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::vector<double> ms;
  for (int i = 0; i < 100; ++i) {
    auto start = Clock::now();
    EXPECT_EQ("pred", get(port_, "/getpred"));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(milliseconds(30));
  }
  const int during = count_threads();
  stop = true;
  dribbler.join();
  for (int fd : slow) close(fd);
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[98], static_cast<double>(nimbret_test::scaled(milliseconds(100)).count())) << "p99 of /getpred while 500 clients dribble";
  EXPECT_LE(during, before + 4) << "slow clients must not take threads";
}

// ---- fatal start-up errors, in a child process ----

// The death tests fork (gtest's default style) while no server thread runs,
// so the child sees the same port and output file.
// Starts a server on `ports` with standard output going to `outFile`.
void start_server_on(const std::string& ports, const std::string& outFile) {
  int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || dup2(fd, 1) < 0) std::_Exit(3);
  close(fd);
  mg_context* ctx = mg_start();
  mg_set_option(ctx, "ports", ports.c_str());
  mg_stop(ctx);
  std::_Exit(0);
}

// A handler that never answers: its worker stays busy until the process ends.
void h_hold(mg_connection*, const mg_request_info*, void*) {
  for (;;) pause();
}

// Waits (bounded) until the process has `want` threads; false if it never does.
bool threads_become(int want) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (count_threads() != want) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Ends the process the way a leaving node does (_exit with the server still
// up) right after an idle worker ended while every other worker was busy, so
// none of them was free to join it. Exit status 0 unless a finished worker
// was left unjoined (a thread-sanitized build reports that and exits 66).
void exit_just_after_an_idle_worker_ended() {
  std::thread([] {}).join();  // the sanitizer's helper thread, if any, starts here
  const int before = count_threads();
  mg_context* ctx = mg_start();
  mg_set_option(ctx, "ports", "0");
  mg_set_option(ctx, "worker_idle_ms", "100");
  mg_set_uri_callback(ctx, "/hold", h_hold, nullptr);
  const int port = mg_get_listening_port(ctx);
  // Two held requests (the warm workers, busy) and the one left waiting.
  for (int i = 0; i < 2; ++i) send_text(connect_to(port), "GET /hold HTTP/1.1\r\n\r\n");
  if (!threads_become(before + 3)) std::_Exit(3);
  if (!threads_become(before + 2)) std::_Exit(4);  // the waiting one idled out
  std::fflush(nullptr);
  _exit(0);
}

TEST(HttpServerDeathTest, AnIdleWorkerThatEndedLeavesNothingToJoin) {
  EXPECT_EXIT(exit_just_after_an_idle_worker_ended(), testing::ExitedWithCode(0), "");
}

TEST(HttpServerDeathTest, EndsTheProcessWhenThePortIsTaken) {
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(blocker, 1));
  ASSERT_EQ(0, getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len));
  std::string port = std::to_string(ntohs(addr.sin_port));
  nimbret_test::TempDir dir;
  std::string out = dir.path() + "/stdout";
  EXPECT_EXIT(start_server_on(port, out), testing::ExitedWithCode(255),
              "Address already in use\ncannot bind to " + port + "\n");
  EXPECT_EQ("mongoose.cpp:3754 => exit(-1)\n", read_file(out));
  close(blocker);
}

TEST(HttpServerDeathTest, EndsTheProcessForTooManyPortsOrATlsPort) {
  struct Case {
    const char* ports;
    const char* log;
    const char* line;
  };
  const Case kCases[] = {
      {"0,0,0,0,0,0,0,0,0,0", "Too many listeninig sockets\n", "mongoose.cpp:3748 => exit(-1)\n"},
      {"8443s", "cannot add SSL socket, please specify -ssl_cert option BEFORE -ports option\n",
       "mongoose.cpp:3761 => exit(-1)\n"},
      {"99999", "cannot bind to 99999\n", "mongoose.cpp:3754 => exit(-1)\n"},
  };
  nimbret_test::TempDir dir;
  for (const auto& c : kCases) {
    std::string out = dir.path() + "/stdout";
    EXPECT_EXIT(start_server_on(c.ports, out), testing::ExitedWithCode(255), c.log);
    EXPECT_EQ(c.line, read_file(out)) << c.ports;
  }
}

}  // namespace

// ---- kept connections ----

namespace {

std::string keep_request(const std::string& path, const std::string& token) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nX-Nimbret-Keep: " + token + "\r\nContent-Length: 0\r\n\r\n";
}

std::string framed(const std::string& token, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nX-Nimbret-Keep: " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Reads `size` bytes, or less when the server closes or kClientLimit passes.
std::string read_exactly(int fd, std::size_t size) {
  std::string text;
  const auto deadline = Clock::now() + kClientLimit;
  char buf[16384];
  while (text.size() < size) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, size - text.size()), 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

// A request with a keep token gets its whole reply framed with its length
// and the token, and the connection takes the next request; a request
// without a good token, of HTTP/1.0, or with the next request sent along
// gets the bare reply and the close, as from a node of the original protocol.
TEST_F(HttpServerTest, KeepsTheConnectionOfARequestThatAsksForIt) {
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  send_text(fd, keep_request("/write", "0123456789abcdef"));
  std::string expected = framed("0123456789abcdef", write_pattern());
  EXPECT_EQ(expected, read_exactly(fd, expected.size())) << "a reply longer than one send";
  send_text(fd, keep_request("/bare", "T0KENtoken"));
  expected = framed("T0KENtoken", "hello");
  EXPECT_EQ(expected, read_exactly(fd, expected.size()));
  send_text(fd, "GET /bare HTTP/1.1\r\nHost: x\r\n\r\n");
  const Reply last = read_reply(fd);
  EXPECT_EQ("hello", last.text);
  EXPECT_TRUE(last.closed);
  close(fd);

  const std::string good = keep_request("/bare", "0123456789abcdef");
  for (const std::string& request :
       {keep_request("/bare", "short"), keep_request("/bare", "not-a-token!"), keep_request("/bare", std::string(65, 'a')),
        std::string("POST /bare HTTP/1.0\r\nX-Nimbret-Keep: 0123456789abcdef\r\nContent-Length: 0\r\n\r\n"), good + good}) {
    const Reply r = round_trip(port_, request);
    EXPECT_EQ("hello", r.text) << request;
    EXPECT_TRUE(r.closed) << request;
  }
}

// Idle kept connections hold no thread and are closed after the I/O timeout.
TEST_F(HttpServerTest, IdleKeptConnectionsHoldNoThreadAndEndAfterTheTimeout) {
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, keep_request("/bare", "0123456789abcdef"));
    const std::string expected = framed("0123456789abcdef", "hello");
    ASSERT_EQ(expected, read_exactly(fd, expected.size()));
    fds.push_back(fd);
  }
  EXPECT_LT(count_threads(), 20) << "idle connections hold threads";
  for (int fd : fds) {
    const Reply r = read_reply(fd);  // within kClientLimit; the timeout here is 300 ms
    EXPECT_TRUE(r.closed);
    EXPECT_EQ("", r.text);
    close(fd);
  }
}

// A kept connection waiting for its next request is closed at its deadline,
// not watched by ticks that wake every server thread many times a second
// (on a board, an idle node with peers would never be idle).
TEST_F(HttpServerTest, AnIdleKeptConnectionLetsTheServerThreadsSleep) {
  ASSERT_EQ(1, mg_set_option(ctx_, "io_timeout_ms", "3000"));
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  send_text(fd, keep_request("/bare", "0123456789abcdef"));
  const std::string expected = framed("0123456789abcdef", "hello");
  ASSERT_EQ(expected, read_exactly(fd, expected.size()));
  const long before = server_wakeups();
  std::this_thread::sleep_for(milliseconds(1000));
  // Ticks every 100 ms would be 10 for each waiting server thread.
  EXPECT_LE(server_wakeups() - before, 2) << "the server woke while nothing happened";
  close(fd);
}

// A server told to take no more work refuses new connections and closes its
// idle kept connections; a request it is serving still gets its reply.
TEST_F(HttpServerTest, RefusingNewWorkClosesThePortsAndTheIdleKeptConnections) {
  mg_set_uri_callback(ctx_, "/slow", h_slow, nullptr);
  const int kept = connect_to(port_);
  ASSERT_GE(kept, 0);
  send_text(kept, keep_request("/bare", "0123456789abcdef"));
  const std::string expected = framed("0123456789abcdef", "hello");
  ASSERT_EQ(expected, read_exactly(kept, expected.size()));
  const int serving = connect_to(port_);
  ASSERT_GE(serving, 0);
  const int started = g_slowStarted.load();
  send_text(serving, keep_request("/slow", "0123456789abcdef"));
  ASSERT_TRUE(nimbret_test::wait_until([&] { return g_slowStarted.load() > started; }, milliseconds(5000)));

  mg_refuse_new(ctx_);
  EXPECT_LT(connect_to(port_), 0) << "a new connection was taken";
  const Reply idle = read_reply(kept);
  EXPECT_TRUE(idle.closed);
  EXPECT_EQ("", idle.text);
  const Reply last = read_reply(serving);
  EXPECT_EQ(framed("0123456789abcdef", "slow"), last.text);
  EXPECT_TRUE(last.closed) << "a connection was kept after the refusal";
  close(kept);
  close(serving);
}
