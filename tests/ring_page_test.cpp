// GET /ring: the page's rendering and escaping in process, the whole HTTP
// response of real node processes on 127.0.0.1 (with a stalled node and a
// name full of markup), and the page as a headless chromium draws it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "nimbret/dht/core/protocols/chord/NodeReport.h"
#include "nimbret/dht/core/protocols/chord/RingPage.h"
#include "nimbret/utils/Json.h"
#include "support/ring.h"

using namespace nimbret_test;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::RingPage;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A peer name that would end the data block and open markup if it went
// into the page as it is.
const std::string kHostileName = "</script><b>x</b><!--&\"'";

struct Response {
  std::string status;                          // the status line
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // A header's value; "" when absent.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One request with `method` to 127.0.0.1:port, read until the server
// closes; nothing when the exchange failed or took longer than `limit`.
std::optional<std::string> exchange(int port, const std::string& method, const std::string& target,
                                    milliseconds limit = seconds(15)) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::optional<std::string> reply;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0) reply = text;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return reply;
}

// Splits a whole response; an empty status when it has no head.
Response parse(const std::string& raw) {
  Response r;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  r.body = raw.substr(headEnd + 4);
  std::size_t at = raw.find("\r\n");
  r.status = raw.substr(0, at);
  while (at < headEnd) {
    const std::size_t next = raw.find("\r\n", at + 2);
    const std::string line = raw.substr(at + 2, next - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = next;
  }
  return r;
}

Response get_page(int port, milliseconds limit = seconds(15)) {
  return parse(exchange(port, "GET", "/ring", limit).value_or(""));
}

std::string node_text(const NodeProcess& n) {
  return std::to_string(n.id()) + "@127.0.0.1:" + std::to_string(n.port());
}

// The page's embedded data: the text of its JSON data block.
std::string data_block(const std::string& page) {
  const std::string open = "<script id=\"ring-data\" type=\"application/json\">";
  const std::size_t at = page.find(open);
  if (at == std::string::npos) return "";
  const std::size_t end = page.find("</script>", at);
  return page.substr(at + open.size(), end - at - open.size());
}

// The JSON object of the data block's entry for `node` ("" when absent).
std::string entry_of(const std::string& data, const std::string& node) {
  const std::size_t at = data.find("\"node\":\"" + node + "\"");
  if (at == std::string::npos) return "";
  const std::size_t begin = data.rfind('{', at);
  return data.substr(begin, data.find('}', at) + 1 - begin);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every src and href attribute value of the page.
std::vector<std::string> references(const std::string& page) {
  static const std::regex kAttribute(R"re(\b(?:src|href)\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))re", std::regex::icase);
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kAttribute); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// "pairs" of a node's /stats body as text: its digits, or "null" when absent.
std::string stats_pairs(const NodeProcess& n) {
  static const std::regex kPairs(R"("pairs":([0-9]+))");
  const std::optional<std::string> reply = n.request("/stats");
  if (!reply) return "no reply";
  const std::string body = parse(*reply).body;
  std::smatch m;
  return std::regex_search(body, m, kPairs) ? m[1].str() : "null";
}

// The page's "pairs" of the entry for `node`, as written.
std::string page_pairs(const std::string& data, const std::string& node) {
  static const std::regex kPairs(R"("pairs":([0-9]+|null))");
  const std::string entry = entry_of(data, node);
  std::smatch m;
  return std::regex_search(entry, m, kPairs) ? m[1].str() : "missing";
}

// Stops a node process (SIGSTOP) for the guard's lifetime: it keeps its
// sockets but answers nothing.
class Stall {
 public:
  explicit Stall(const NodeProcess& n) : pid_(n.pid()) { pause_process(pid_); }
  ~Stall() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  Stall(const Stall&) = delete;
  Stall& operator=(const Stall&) = delete;

 private:
  pid_t pid_;
};

Ring ready_ring(int base) {
  Ring ring = start_ring(free_ports(base, 3));
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  return ring;
}

// A ring of three whose second node is named kHostileName.
Ring ring_with_hostile_name(int base) {
  const std::vector<int> ports = free_ports(base, 3);
  Ring ring;
  ring.push_back(std::make_unique<NodeProcess>(ports[0]));
  ring.push_back(std::make_unique<NodeProcess>(ports[1], ports[0], std::vector<std::string>{"-n", kHostileName}));
  ring.push_back(std::make_unique<NodeProcess>(ports[2], ports[0]));
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, seconds(30))) << status_of(ring);
  return ring;
}

RingPage::View hostile_view() {
  RingPage::View view;
  view.self = "5@127.0.0.1:4000";
  view.selfId = 5;
  RingPage::Member self;
  self.text = view.self;
  self.id = 5;
  self.address = "127.0.0.1";
  self.port = 4000;
  self.answered = true;
  self.name = kHostileName;
  self.pairs = 3;
  RingPage::Member peer = self;
  peer.text = "90@peer.example:4001";
  peer.id = 90;
  peer.name = "<i>\"quoted\" & 'single'</i>";
  peer.pairs.reset();
  RingPage::Member silent = peer;
  silent.text = "300@peer.example:4002";
  silent.id = 300;
  silent.answered = false;
  silent.name.clear();
  silent.problem = "no answer from <peer>";
  view.members = {self, peer, silent};
  view.fingers = {{0, 6, "90@peer.example:4001", 90}, {8, 261, "300@peer.example:4002", 300}};
  view.closed = true;
  view.end = "back at this node";
  return view;
}

TEST(RingPageRender, ScriptSafeJsonCannotEndTheScript) {
  const std::string json = NIMBRET::UTILS::json_string("</script><b>&x");
  EXPECT_EQ(R"("\u003c/script\u003e\u003cb\u003e\u0026x")", RingPage::scriptSafe(json));
  EXPECT_EQ(R"({"a":1})", RingPage::scriptSafe(R"({"a":1})"));
}

TEST(RingPageRender, PeerTextsStayText) {
  const std::string page = RingPage::render(hostile_view());
  EXPECT_EQ(0u, page.find("<!DOCTYPE html>\n"));
  EXPECT_NE(std::string::npos, page.find("<meta http-equiv=\"refresh\" content=\"5\">"));
  // Only the page's own two scripts are closed, and no peer text opened an element.
  EXPECT_EQ(2u, count(page, "</script>"));
  EXPECT_EQ(2u, count(page, "<script"));
  for (const char* markup : {"<b>", "<i>", "<!--", "<peer>"}) EXPECT_EQ(std::string::npos, page.find(markup)) << markup;
  // In the HTML: escaped for element content.
  EXPECT_NE(std::string::npos, page.find("<td>&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;&lt;!--&amp;&quot;&#39;</td>"));
  EXPECT_NE(std::string::npos, page.find("<td>&lt;i&gt;&quot;quoted&quot; &amp; &#39;single&#39;&lt;/i&gt;</td>"));
  EXPECT_NE(std::string::npos, page.find("<li class=\"bad\">300@peer.example:4002: no answer from &lt;peer&gt;</li>"));
  // In the data: JSON strings with <, > and & as \u escapes.
  const std::string data = data_block(page);
  EXPECT_NE(std::string::npos,
            data.find(R"("name":"\u003c/script\u003e\u003cb\u003ex\u003c/b\u003e\u003c!--\u0026\"'")")) << data;
  EXPECT_NE(std::string::npos, data.find(R"("problem":"no answer from \u003cpeer\u003e")")) << data;
  EXPECT_EQ("3", page_pairs(data, "5@127.0.0.1:4000"));
  EXPECT_EQ("null", page_pairs(data, "90@peer.example:4001"));
  EXPECT_NE(std::string::npos, page.find("<td>?</td>"));  // unknown pair count
  EXPECT_NE(std::string::npos, entry_of(data, "300@peer.example:4002").find("\"answered\":false"));
  EXPECT_NE(std::string::npos, data.find(R"("fingers":[{"index":0,"target":6,"node":"90@peer.example:4001","id":90})"));
  EXPECT_TRUE(references(page).empty());
}

TEST(RingPageRender, ReadsStatsFields) {
  const std::string body = R"({"name":"a\"b\\c\/\u003c\u00e9\n","id":7,"x":"\"pairs\":99","pairs":12,"pair_bytes":5})";
  EXPECT_EQ(std::optional<uint64_t>(12), RingPage::numberField(body, "pairs"));
  EXPECT_EQ(std::optional<uint64_t>(7), RingPage::numberField(body, "id"));
  EXPECT_EQ(std::nullopt, RingPage::numberField(body, "name"));
  EXPECT_EQ(std::nullopt, RingPage::numberField(R"({"id":7})", "pairs"));
  EXPECT_EQ(std::nullopt, RingPage::numberField(R"({"pairs":-1})", "pairs"));
  EXPECT_EQ(std::nullopt, RingPage::numberField(R"({"pairs":12345678901234567890})", "pairs"));
  EXPECT_EQ(std::optional<std::string>("a\"b\\c/<\xe9 "), RingPage::stringField(body, "name", 64));
  EXPECT_EQ(std::optional<std::string>("a\"b"), RingPage::stringField(body, "name", 3));
  EXPECT_EQ(std::optional<std::string>("a?b"), RingPage::stringField("{\"name\":\"a\\u0001b\"}", "name", 64));
  EXPECT_EQ(std::nullopt, RingPage::stringField(R"({"name":"never closed)", "name", 64));
  EXPECT_EQ(std::nullopt, RingPage::stringField(R"({"name":"bad \q escape"})", "name", 64));
  EXPECT_EQ(std::nullopt, RingPage::stringField(R"({"name":7})", "name", 64));
}

TEST(RingPageHttp, WholeResponseWithEveryNode) {
  Ring ring = ready_ring(32000);
  ASSERT_FALSE(testing::Test::HasFailure());
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ("", ring[0]->request("/put?key=" + key_name(i) + "&value=v").value_or("?"));
  }

  const Response r = get_page(ring[1]->port());
  EXPECT_EQ("HTTP/1.1 200 OK", r.status);
  EXPECT_EQ("text/html; charset=utf-8", r.header("content-type"));
  EXPECT_EQ(std::to_string(r.body.size()), r.header("content-length"));
  EXPECT_EQ("close", r.header("connection"));
  EXPECT_EQ("no-store", r.header("cache-control"));
  EXPECT_EQ(0u, r.body.find("<!DOCTYPE html>\n"));
  EXPECT_NE(std::string::npos, r.body.find("<meta http-equiv=\"refresh\" content=\"5\">"));
  for (const std::string& ref : references(r.body)) {
    EXPECT_FALSE(std::regex_search(ref, std::regex(R"(^["']?\s*(https?:)?//)", std::regex::icase))) << ref;
  }
  EXPECT_EQ(std::string::npos, r.body.find("http://"));
  EXPECT_EQ(std::string::npos, r.body.find("https://"));

  const std::string data = data_block(r.body);
  EXPECT_NE(std::string::npos, data.find("\"closed\":true")) << data;
  EXPECT_NE(std::string::npos, data.find("\"self\":\"" + node_text(*ring[1]) + "\"")) << data;
  for (const auto& n : ring) {
    const std::string entry = entry_of(data, node_text(*n));
    EXPECT_NE(std::string::npos, entry.find("\"answered\":true")) << node_text(*n) << "\n" << data;
    EXPECT_NE(std::string::npos, entry.find("\"name\":\"node" + std::to_string(n->port()) + "\"")) << entry;
  }
  EXPECT_EQ(3u, count(data, "\"answered\":true"));
  EXPECT_NE(std::string::npos, r.body.find("<p id=\"summary\">The ring is consistent: 3 nodes")) << r.body;
  EXPECT_NE(std::string::npos, r.body.find("Every node the walk reached answered."));
  EXPECT_NE(std::string::npos, data.find("\"consistent\":true")) << data;
  // Each node's predecessor came with its figures: the node before it.
  for (std::size_t i = 0; i < ring.size(); ++i) {
    EXPECT_NE(std::string::npos, entry_of(data, node_text(*ring[i])).find("\"predecessor\":\"")) << data;
  }

  // Each node's pair count is the one its /stats gives (or unknown, as
  // there, when /stats has none); the hand-over of keys may still be moving
  // a pair, so the page is read again until they agree.
  std::string mismatch;
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string now = data_block(get_page(ring[1]->port()).body);
        mismatch.clear();
        for (const auto& n : ring) {
          const std::string shown = page_pairs(now, node_text(*n)), told = stats_pairs(*n);
          if (shown != told) mismatch += node_text(*n) + ": page " + shown + ", /stats " + told + "\n";
        }
        return mismatch.empty();
      },
      seconds(15)))
      << mismatch;

  // HEAD: the same head without the body; other methods are refused.
  const Response head = parse(exchange(ring[1]->port(), "HEAD", "/ring").value_or(""));
  EXPECT_EQ("HTTP/1.1 200 OK", head.status);
  EXPECT_GT(std::atoi(head.header("content-length").c_str()), 1000);
  EXPECT_EQ("", head.body);
  const Response post = parse(ring[1]->request("/ring").value_or(""));
  EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", post.status);
  EXPECT_EQ("GET, HEAD", post.header("allow"));
}

TEST(RingPageHttp, SilentNodeIsListedAndTheWalkGoesOn) {
  Ring ring = ready_ring(32100);
  ASSERT_FALSE(testing::Test::HasFailure());
  // The page's node, its successor (stalled) and the node after it.
  const NodeProcess& self = *ring[0];
  const unsigned succ = self.successorId();
  const NodeProcess& stalled = *ring[ring[1]->id() == succ ? 1 : 2];
  const NodeProcess& other = *ring[ring[1]->id() == succ ? 2 : 1];

  Response r;
  milliseconds took{0};
  {
    Stall stall(stalled);
    const auto start = std::chrono::steady_clock::now();
    r = get_page(self.port());
    took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  }
  EXPECT_EQ("HTTP/1.1 200 OK", r.status);
  const std::string data = data_block(r.body);
  EXPECT_LT(took, scaled(milliseconds(3500))) << "the walk is bounded by 2 s\n" << data;
  EXPECT_NE(std::string::npos, entry_of(data, node_text(stalled)).find("\"answered\":false")) << data;
  EXPECT_NE(std::string::npos, entry_of(data, node_text(self)).find("\"answered\":true")) << data;
  EXPECT_NE(std::string::npos, r.body.find("<li class=\"bad\">" + node_text(stalled) + ": no answer within 1000 ms</li>"))
      << r.body;
  // The walk went on past the silent node and came back here; only on a
  // machine so loaded that the last second was not enough for two quick
  // answers may it end by its time limit instead, never for another reason.
  if (data.find("\"closed\":true") != std::string::npos) {
    EXPECT_NE(std::string::npos, entry_of(data, node_text(other)).find("\"answered\":true")) << data;
    EXPECT_NE(std::string::npos, r.body.find("The ring is not consistent: 2 of the 3 nodes the walk reached answered")) << r.body;
  } else {
    EXPECT_NE(std::string::npos, data.find("\"end\":\"the time limit was reached")) << data;
  }
}

// A node that dies is gone from the walk once the ring has repaired itself;
// the page still shows it as dropped out, and gives each live node's
// version, pairs and copies.
TEST(RingPageHttp, ANodeThatDroppedOutStaysOnThePage) {
  Ring ring = ready_ring(32150);
  ASSERT_FALSE(testing::Test::HasFailure());
  const NodeProcess& self = *ring[0];
  NodeProcess& gone = *ring[1];
  const std::string goneText = node_text(gone);
  ASSERT_EQ("+", self.request("/store?key=k&value=v").value_or("?"));
  gone.stop(SIGKILL);
  Response r;
  ASSERT_TRUE(wait_until(
      [&] {
        r = get_page(self.port());
        return r.body.find("The ring is consistent: 2 nodes") != std::string::npos;
      },
      seconds(30)))
      << r.body;
  const std::string data = data_block(r.body);
  EXPECT_NE(std::string::npos, data.find("\"dropped\":[{\"id\":" + std::to_string(gone.id()) + ",\"node\":\"" +
                                         goneText + "\",\"secondsAgo\":"))
      << data;
  EXPECT_NE(std::string::npos, r.body.find("<p id=\"dropped-summary\" class=\"bad\">1 node dropped out")) << r.body;
  EXPECT_NE(std::string::npos, r.body.find("<li class=\"bad\">" + goneText + ": stopped answering ")) << r.body;
  const std::string selfEntry = entry_of(data, node_text(self));
  EXPECT_NE(std::string::npos, selfEntry.find("\"version\":\"" + std::string(NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeReport::version()) + "\"")) << selfEntry;
  EXPECT_NE(std::string::npos, selfEntry.find("\"copies\":")) << selfEntry;
  EXPECT_EQ(std::string::npos, selfEntry.find("\"copies\":null")) << selfEntry;
}

TEST(RingPageHttp, WalkEndsWithinItsTimeLimit) {
  Ring ring = ready_ring(32200);
  ASSERT_FALSE(testing::Test::HasFailure());
  Response r;
  milliseconds took{0};
  {
    Stall first(*ring[1]), second(*ring[2]);
    const auto start = std::chrono::steady_clock::now();
    r = get_page(ring[0]->port());
    took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  }
  EXPECT_EQ("HTTP/1.1 200 OK", r.status);
  const std::string data = data_block(r.body);
  EXPECT_LT(took, scaled(milliseconds(3500))) << data;
  EXPECT_NE(std::string::npos, data.find("\"closed\":false")) << data;
  EXPECT_NE(std::string::npos, data.find("\"end\":\"the time limit was reached")) << data;
  EXPECT_NE(std::string::npos, entry_of(data, node_text(*ring[0])).find("\"answered\":true")) << data;
  EXPECT_EQ(1u, count(data, "\"answered\":true")) << data;
  // The successor waited out its share and is listed; the node after it was
  // cut short by the time limit and is not judged.
  EXPECT_EQ(1u, count(data, "\"answered\":false")) << data;
}

TEST(RingPageHttp, HostilePeerNameStaysText) {
  Ring ring = ring_with_hostile_name(32300);
  ASSERT_FALSE(testing::Test::HasFailure());
  for (const NodeProcess* asked : {ring[0].get(), ring[1].get()}) {  // a peer's name, then the node's own
    const Response r = get_page(asked->port());
    ASSERT_EQ("HTTP/1.1 200 OK", r.status);
    EXPECT_EQ(2u, count(r.body, "</script>"));
    EXPECT_EQ(std::string::npos, r.body.find("<b>"));
    EXPECT_EQ(std::string::npos, r.body.find("<!--"));
    EXPECT_NE(std::string::npos, r.body.find("<td>&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;&lt;!--&amp;&quot;&#39;</td>"))
        << r.body;
    const std::string entry = entry_of(data_block(r.body), node_text(*ring[1]));
    EXPECT_NE(std::string::npos,
              entry.find(R"("name":"\u003c/script\u003e\u003cb\u003ex\u003c/b\u003e\u003c!--\u0026\"'")"))
        << entry;
  }
}

// chromium on the PATH, or nothing.
std::optional<std::string> find_chromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::size_t start = 0;
    while (start <= dirs.size()) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return std::nullopt;
}

// Loads `url` in a headless chromium with a profile of its own below `work`
// and the extra options `what` (what to dump or draw).
RunResult headless(const std::string& chromium, const TempDir& work, const std::string& profile,
                   std::vector<std::string> what, const std::string& url) {
  std::vector<std::string> argv = {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                   "--no-first-run", "--user-data-dir=" + work.path() + "/" + profile};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.push_back(url);
  return run_process(argv, work.path(), "", seconds(60));
}

// chromium, or a skip (a failure with NIMBRET_REQUIRE_BROWSER=1).
#define REQUIRE_CHROMIUM(chromium)                                                                 \
  const std::optional<std::string> chromium = find_chromium();                                     \
  if (!chromium) {                                                                                 \
    const char* required = std::getenv("NIMBRET_REQUIRE_BROWSER");                                 \
    if (required != nullptr && std::string(required) == "1") FAIL() << "chromium is not installed"; \
    GTEST_SKIP() << "chromium is not installed";                                                   \
  }

TEST(RingPageBrowser, HeadlessChromiumDrawsTheRing) {
  REQUIRE_CHROMIUM(chromium);
  // A peer's name full of markup: the browser must show it as text.
  Ring ring = ring_with_hostile_name(32400);
  ASSERT_FALSE(testing::Test::HasFailure());
  const std::string url = "http://127.0.0.1:" + std::to_string(ring[0]->port()) + "/ring";
  TempDir work;
  const auto browse = [&](const std::string& profile, std::vector<std::string> what) {
    return headless(*chromium, work, profile, std::move(what), url);
  };

  const RunResult dom = browse("dom", {"--dump-dom"});
  ASSERT_FALSE(dom.timed_out) << dom.err;
  ASSERT_EQ(0, dom.status) << dom.err;
  EXPECT_NE(std::string::npos, dom.out.find("<title>nimbret ring: 3 nodes</title>")) << dom.out;
  for (const auto& n : ring) {
    EXPECT_EQ(1u, count(dom.out, "data-node=\"" + node_text(*n) + "\"")) << "a dot for " << node_text(*n);
  }
  EXPECT_NE(std::string::npos, dom.out.find("class=\"finger\"")) << dom.out;
  EXPECT_EQ(std::string::npos, dom.out.find("<b>")) << dom.out;
  EXPECT_NE(std::string::npos, dom.out.find("&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;")) << dom.out;

  const std::string png = work.path() + "/ring.png";
  const RunResult shot = browse("shot", {"--screenshot=" + png, "--window-size=800,800", "--hide-scrollbars"});
  ASSERT_FALSE(shot.timed_out) << shot.err;
  EXPECT_EQ(0, shot.status) << shot.err;
  const std::string image = read_file(png);
  EXPECT_GT(image.size(), 1000u);
  EXPECT_EQ(0u, image.find("\x89PNG\r\n\x1a\n")) << "not a PNG file";
}

// A view of `count` nodes, crowded into arcs of neighbouring identifiers
// the way 128 boards among 513 identifiers are, one of them silent and two
// out of order.
RingPage::View crowded_view(int count) {
  RingPage::View view;
  std::vector<uint32_t> ids;
  for (int i = 0; static_cast<int>(ids.size()) < count; ++i) {
    const uint32_t id = static_cast<uint32_t>((i * 7 + (i % 5 == 0 ? 0 : i % 3)) % 513);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    RingPage::Member m;
    m.id = ids[i];
    m.address = "192.168.1." + std::to_string(i % 250);
    m.port = 12345;
    m.text = std::to_string(m.id) + "@" + m.address + ":12345";
    m.answered = i != 40;
    m.problem = m.answered ? "" : "no answer within 1000 ms";
    m.pairs = 1000 + i;
    view.members.push_back(m);
  }
  for (std::size_t i = 0; i < view.members.size(); ++i) {
    view.members[i].predecessor = view.members[(i + view.members.size() - 1) % view.members.size()].text;
  }
  std::swap(view.members[ids.size() / 2], view.members[ids.size() / 2 + 1]);
  view.self = view.members[0].text;
  view.selfId = view.members[0].id;
  view.closed = true;
  view.end = "back at this node";
  RingPage::findBreaks(view);
  return view;
}

TEST(RingPageRender, BreaksAreFoundAndListed) {
  RingPage::View view = crowded_view(20);
  EXPECT_FALSE(view.consistent());
  std::swap(view.members[10], view.members[11]);  // back in order
  view.breaks.clear();
  view.members[3].answered = true;
  RingPage::findBreaks(view);
  EXPECT_TRUE(view.breaks.empty());
  for (auto& m : view.members) m.answered = true;
  EXPECT_TRUE(view.consistent());
  EXPECT_NE(std::string::npos, RingPage::render(view).find("The ring is consistent: 20 nodes"));

  // Successors that go round twice: every node in the ring, but 0, 2, 4,
  // ..., then 1, 3, ...: identifiers fall once, and predecessors disagree.
  RingPage::View twice = view;
  twice.members.clear();
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = static_cast<std::size_t>(pass); i < view.members.size(); i += 2) twice.members.push_back(view.members[i]);
  }
  RingPage::findBreaks(twice);
  ASSERT_FALSE(twice.breaks.empty());
  EXPECT_NE(std::string::npos, twice.breaks[0].what.find("go round the ring more than once")) << twice.breaks[0].what;
  const std::string page = RingPage::render(twice);
  EXPECT_NE(std::string::npos, page.find("<p id=\"summary\" class=\"bad\">The ring is not consistent: ")) << page;
  EXPECT_NE(std::string::npos, page.find("<ul id=\"breaks\">"));
  EXPECT_NE(std::string::npos, RingPage::dataJson(twice).find("\"consistent\":false"));
}

TEST(RingPageBrowser, LabelsStayReadableAt128Nodes) {
  REQUIRE_CHROMIUM(chromium);
  TempDir work;
  // After the page has drawn: every two labels next to each other stand at
  // least a line of text apart where they begin, and every label ends
  // inside the drawing.
  const std::string check = R"js(<script>
(function () {
  var svg = document.getElementById("ring-svg"), box = svg.viewBox.baseVal;
  var labels = Array.prototype.slice.call(document.querySelectorAll("text.label"));
  var problems = [], starts = [];
  labels.forEach(function (t) {
    var m = /rotate\(([-0-9.]+) ([-0-9.]+) ([-0-9.]+)\)/.exec(t.getAttribute("transform"));
    var x = parseFloat(m[2]) - box.width / 2, y = parseFloat(m[3]) - box.height / 2;
    var r = Math.hypot(x, y), len = t.getComputedTextLength(), size = parseFloat(t.getAttribute("font-size"));
    if (r + len > box.width / 2) problems.push(t.textContent + " leaves the drawing");
    starts.push({ a: Math.atan2(y, x), r: r, size: size, text: t.textContent });
  });
  starts.sort(function (p, q) { return p.a - q.a; });
  for (var i = 0; i < starts.length; ++i) {
    var p = starts[i], q = starts[(i + 1) % starts.length];
    var d = q.a - p.a + (i + 1 === starts.length ? 2 * Math.PI : 0);
    if (d * p.r < p.size) problems.push(p.text + " and " + q.text + " are " + (d * p.r).toFixed(1) + " apart");
  }
  document.body.setAttribute("data-check", problems.length ? problems.join("; ") : "ok " + labels.length);
  // On a 1280 x 800 screen the tables stand beside the drawing, start on
  // the first screen and are not cut off at the right.
  var ring = document.getElementById("ring").getBoundingClientRect();
  var tables = document.getElementById("tables").getBoundingClientRect();
  var nodes = document.getElementById("nodes").getBoundingClientRect();
  var layout = [];
  if (tables.left < ring.right - 1) layout.push("the tables are below the drawing");
  if (nodes.right > window.innerWidth + 1) layout.push("the node table is cut off at the right");
  if (tables.top > window.innerHeight) layout.push("the tables start below the first screen");
  if (ring.width < 400) layout.push("the drawing is " + ring.width + " px wide");
  document.body.setAttribute("data-layout", layout.length ? layout.join("; ") : "ok " + window.innerWidth);
})();
</script>)js";
  std::string page = RingPage::render(crowded_view(128));
  page.insert(page.rfind("</body>"), check);
  work.write("ring.html", page);
  const std::string url = "file://" + work.path() + "/ring.html";
  auto browse = [&](const std::string& profile, std::vector<std::string> what) {
    return headless(*chromium, work, profile, std::move(what), url);
  };
  const RunResult dom = browse("dom", {"--dump-dom", "--window-size=1280,800"});
  ASSERT_EQ(0, dom.status) << dom.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom.out, m, std::regex("data-check=\"([^\"]*)\""))) << dom.out.substr(0, 2000);
  EXPECT_EQ("ok 128", m[1].str());
  ASSERT_TRUE(std::regex_search(dom.out, m, std::regex("data-layout=\"([^\"]*)\""))) << dom.out.substr(0, 2000);
  EXPECT_EQ("ok 1280", m[1].str());
  EXPECT_EQ(4u, count(dom.out, "class=\"node broken\"")) << "the two nodes out of order and their neighbours";
  EXPECT_EQ(1u, count(dom.out, "class=\"node silent\""));
  EXPECT_GE(count(dom.out, "class=\"breakline\""), 1u);

  // The picture itself, for a person to look at (kept with NIMBRET_KEEP_SCREENSHOT=DIR).
  const std::string png = work.path() + "/ring128.png";
  const RunResult shot = browse("shot", {"--screenshot=" + png, "--window-size=1280,1400", "--hide-scrollbars"});
  ASSERT_EQ(0, shot.status) << shot.err;
  const std::string image = read_file(png);
  EXPECT_EQ(0u, image.find("\x89PNG\r\n\x1a\n")) << "not a PNG file";
  if (const char* keep = std::getenv("NIMBRET_KEEP_SCREENSHOT")) {
    std::ofstream(std::string(keep) + "/ring128.png", std::ios::binary) << image;
  }
}

}  // namespace
