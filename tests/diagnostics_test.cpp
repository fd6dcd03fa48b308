// Diagnostic endpoints: request decoding, ping and pong.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "nimbret/dht/utils/mongoose_http_server/callbacks/Callbacks.h"
#include "support/node_process.h"

using namespace nimbret_test;

namespace {

// Each case gives a body, the number getPostMessage must return and the first piece it prints.
// From the table: "word,5,2" yields 2 because the last number wins, "a,,3," yields 3 so empty
// pieces are passed over, ",5" yields -1 because the empty lead is skipped and 5 becomes the first
// piece, a body with no number yields -1, and the non-numeric "a,x" yields 0.
TEST(PostMessage, DecodesTheLastNumberAfterTheFirstPiece) {
  struct Case { std::string body; int code; std::string first; };
  const Case cases[] = {
      {"word,5", 5, "word"},   {"word,5,2", 2, "word"}, {"word", -1, "word"},
      {",5", -1, "5"},         {"a,,3,", 3, "a"},       {"a,x", 0, "a"},
      {"", -1, ""},            {"a, 7", 7, "a"},
  };
  for (const auto& c : cases) {
    // Capturing stdout for each case keeps the printed line paired with its body, and
    // GetCapturedStdout ends the capture before the next case starts.
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.code, getPostMessage(c.body)) << c.body;
    EXPECT_EQ("Post message: " + c.first + "\n", testing::internal::GetCapturedStdout()) << c.body;
  }
}

// Accepts one connection on 127.0.0.1:port and returns everything the
// client sent before it closed or went quiet.
std::string record_one(int listener) {
  // The node gets ten seconds to connect; without a connection the empty result makes the later
  // find checks fail instead of blocking the test.
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return "";
  int fd = accept(listener, nullptr, nullptr);
  std::string got;
  for (;;) {
    pollfd q{fd, POLLIN, 0};
    // Two seconds of silence end the read, so a client that keeps the connection open still lets
    // this return.
    if (poll(&q, 1, 2000) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    auto head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      // The match is case-sensitive on "Content-length: ", which is 16 characters, hence the 16
      // added; stoul reads the digits and stops at the CR. Without that header the body counts as
      // empty and reading stops at the blank line.
      auto at = got.find("Content-length: ");
      std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      // For example, with the blank line found at offset 100 and Content-length: 5, reading stops
      // once 109 bytes have arrived.
      if (got.size() >= head + 4 + length) break;
    }
  }
  close(fd);
  return got;
}


TEST(Diagnostics, RequestHandlerPingAndPong) {
  NodeProcess node(free_ports(26600, 1)[0]);
  const std::string self = std::to_string(node.id()) + "@127.0.0.1:" + std::to_string(node.port());
  const auto limit = std::chrono::seconds(15);

  // Code 0 makes a lone node answer with its own id@address:port, and its stdout later shows
  // GETPRED for this request.
  EXPECT_EQ(self, peer_request(node.port(), "/requesthandler", limit, "word,0").value_or("?"));
  // Code 6 is not handled and gets an empty body; the 600-byte first piece shows that a long piece
  // also gets an empty reply.
  EXPECT_EQ("", peer_request(node.port(), "/requesthandler", limit, "word,6").value_or("?"));
  std::string big(600, 'w');
  EXPECT_EQ("", peer_request(node.port(), "/requesthandler", limit, big + ",5").value_or("?"));

  int listener = listen_on_loopback(8080, 4);
  if (listener < 0) GTEST_SKIP() << "port 8080 is taken; the ping answers there";
  // The recorder starts before the request, so it is already polling when the node's post arrives.
  auto pong = std::async(std::launch::async, record_one, listener);
  auto page = peer_request(node.port(), "/ping", limit, "hello");
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body><p>Been \"PING\" sending \"PONG\" to  127.0.0.1</body></html>",
            page.value_or("?"));
  std::string sent = pong.get();
  EXPECT_EQ(0u, sent.find("POST /pong HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << sent;
  // The post to /pong carries the ping's own body at its end.
  EXPECT_TRUE(sent.size() >= 5 && sent.compare(sent.size() - 5, 5, "hello") == 0) << sent;

  auto test_post = std::async(std::launch::async, record_one, listener);
  page = peer_request(node.port(), "/pong", limit, "msg");
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body><p>\"PONG\" sent from 127.0.0.1<br>Message:  msg</body></html>",
            page.value_or("?"));
  sent = test_post.get();
  EXPECT_EQ(0u, sent.find("POST /test HTTP/1.1\r\n")) << sent;
  close(listener);

  std::string out = node.out();
  // Decoding prints the first piece, then a blank line, then the peer-request banner and the
  // operation name, in this order.
  EXPECT_NE(std::string::npos, out.find("Post message: word\n\n**HANDLING PEER REQUEST**\n** GETPRED **\n")) << out;
  EXPECT_NE(std::string::npos, out.find("\n**HANDLING PEER REQUEST**\n** UNHANDLED PEER REQUEST! **\n")) << out;
  EXPECT_NE(std::string::npos, out.find("** GET **\n"));
  EXPECT_NE(std::string::npos, out.find("Been PING...sending PONG...\n"));
  EXPECT_NE(std::string::npos, out.find("...PONG...\n"));
}

TEST(Diagnostics, StatsAreOneJsonDocumentInAWholeResponse) {
  NodeProcess node(free_ports(26650, 1)[0]);
  ASSERT_EQ("", node.request("/put?key=k&value=v").value_or("?"));
  ASSERT_EQ("v", node.request("/get?key=k").value_or("?"));
  const std::string reply = peer_request(node.port(), "/stats").value_or("");
  // The body starts four bytes past the blank line's offset, and Content-Length must equal its
  // exact size, which shows the JSON arrived in one whole response.
  const std::size_t head = reply.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, head) << reply;
  EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(std::string::npos, reply.find("\r\nContent-Type: application/json\r\n")) << reply;
  const std::string body = reply.substr(head + 4);
  EXPECT_NE(std::string::npos, reply.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n")) << reply;
  EXPECT_EQ('{', body.front());
  EXPECT_EQ("}\n", body.substr(body.size() - 2));
  const std::string self = std::to_string(node.id()) + "@127.0.0.1:" + std::to_string(node.port());
  EXPECT_NE(std::string::npos, body.find("\"id\":" + std::to_string(node.id()) + ",")) << body;
  EXPECT_NE(std::string::npos, body.find("\"successor\":\"" + self + "\"")) << body;
  // A lone node carried out both operations itself: no request to a peer.
  EXPECT_NE(std::string::npos, body.find("\"operations_by_peer_requests\":[2,0,0,0,0]")) << body;
}

}  // namespace
