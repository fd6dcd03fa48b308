// The embedded server's request parsing, without sockets: heads, path
// decoding and cleaning, patterns and form variables.
#include "nimbret/dht/utils/mongoose_http_server/http_request.h"
#include "nimbret/dht/utils/mongoose_http_server/request_reader.h"

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/utils/request/Request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace NIMBRET::DHT::UTILS::MONGOOSE;

namespace {

// Body limit handed to parse_head: a Content-Length of 0 to 1000 is accepted, while 1001 or more
// gives kPayloadTooLarge.
constexpr std::size_t kBodyLimit = 1000;

// head_length counts bytes up to and including the first empty line, and returns 0 while that line
// has not arrived. For example, "GET / HTTP/1.1" is 14 bytes, plus "\r\n\r\n" gives 18; with bare
// "\n\n" it gives 16.
TEST(HttpRequestTest, HeadEndsAtTheFirstEmptyLine) {
  struct Case {
    std::string data;
    std::size_t length;
  };
  const Case kCases[] = {
      {"GET / HTTP/1.1\r\n\r\nbody", 18},
      {"GET / HTTP/1.1\n\nbody", 16},
      {"GET / HTTP/1.1\r\nA: b\r\n\r\n", 24},
      {"GET / HTTP/1.1\r\nA: b\r\n", 0},
      {"GET / HTTP/1.1\r\n\r", 0},
      {"", 0},
  };
  // A trailing "\r" with no "\n" after it still counts as an unfinished head, so the result is 0.
  for (const auto& c : kCases) EXPECT_EQ(c.length, head_length(c.data)) << c.data;
}

// Each case feeds the same bytes in slices of `step` bytes. The reader's state and reply status
// must not depend on where the slices break.
TEST(RequestReaderTest, TakesBytesAsTheyComeAndNeverMoreThanAnnounced) {
  using State = RequestReader::State;
  struct Case { std::string bytes; std::size_t step; State state; int status; std::string body; };
  const std::string post = "POST /put HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\n\r\n", 1, State::kDone, 0, ""},
      {"GET /a HTTP/1.1\r\nHost", 3, State::kHead, 0, ""},
      {post + "ab", 4, State::kBody, 0, ""},
      {post + "abcdeEXTRA", 7, State::kDone, 0, "abcde"},  // bytes past the body are dropped
      {post + "abcde", 1000, State::kDone, 0, "abcde"},
      {"GET /a HTTP/1.1\r\nX: " + std::string(9000, 'a'), 512, State::kFailed, 0, ""},  // no reply
      {"BREW /a HTTP/1.1\r\n\r\n", 2, State::kFailed, 400, ""},
      {"POST /a HTTP/1.1\r\nContent-Length: 99999\r\n\r\n", 5, State::kFailed, 413, ""},
  };
  for (const auto& c : cases) {
    // Built with 1000 as the body cap, which is why a Content-Length of 99999 fails with status
    // 413.
    RequestReader reader(1000);
    // The last slice is shorter when `step` does not divide the size. For example, 21 bytes in
    // steps of 3 take 7 calls.
    for (std::size_t at = 0; at < c.bytes.size(); at += c.step) {
      reader.feed(c.bytes.data() + at, std::min(c.step, c.bytes.size() - at));
    }
    EXPECT_EQ(c.state, reader.state()) << c.bytes.substr(0, 40);
    // A status of 0 on failure means the connection is closed without a reply, as with the
    // 9000-byte head.
    EXPECT_EQ(c.status, reader.failStatus()) << c.bytes.substr(0, 40);
    // The body is only meaningful once the reader reaches kDone; partial or failed reads are not
    // compared.
    if (c.state == State::kDone) {
      EXPECT_EQ(c.body, std::string(reader.body().begin(), reader.body().end()));
    }
  }
  // Memory follows what arrived, not what was announced.
  RequestReader big(16 << 20);
  // 16777216 is 16 << 20, exactly the reader's cap, so the head is accepted and only "xyz" is
  // body.
  const std::string head = "POST /put HTTP/1.1\r\nContent-Length: 16777216\r\n\r\nxyz";
  big.feed(head.data(), head.size());
  EXPECT_EQ(State::kBody, big.state());
  EXPECT_EQ(3u, big.bodyBytes());
  // If the buffer were reserved from the announced length, its capacity would be about 16 MiB, not
  // under 4096.
  EXPECT_LT(big.body().capacity(), 4096u);
}

// The target "/a/%7e/../b//c" is decoded first (%7e becomes "~") and then cleaned. The ".." drops
// "~" and the double slash collapses, giving "/a/b/c". The query is split at the first '?' only,
// so the second '?' stays in it.
TEST(HttpRequestTest, ParsesRequestLineTargetAndHeaders) {
  RequestHead r;
  ASSERT_EQ(HeadStatus::kOk,
            parse_head("POST /a/%7e/../b//c?x=1?y HTTP/1.0\r\nHost: h\r\ncontent-LENGTH:  12 \r\n"
                       "X-Empty:\r\n\r\n",
                       kBodyLimit, &r));
  EXPECT_EQ("POST", r.method);
  EXPECT_EQ("/a/b/c", r.path);
  ASSERT_TRUE(r.query);
  EXPECT_EQ("x=1?y", *r.query);
  EXPECT_EQ(1, r.versionMajor);
  EXPECT_EQ(0, r.versionMinor);
  EXPECT_EQ(12u, r.bodyLength);
  ASSERT_EQ(3u, r.headers.size());
  // Header names keep the case they were sent with, while Content-Length is still found regardless
  // of case. Values lose their surrounding spaces, so "  12 " becomes "12".
  EXPECT_EQ("content-LENGTH", r.headers[1].first);
  EXPECT_EQ("12", r.headers[1].second);
  EXPECT_EQ("", r.headers[2].second);
}

TEST(HttpRequestTest, RefusesWhatItCannotServe) {
  struct Case {
    const char* head;
    HeadStatus status;
  };
  const Case kCases[] = {
      {"GET /x HTTP/1.1\r\n\r\n", HeadStatus::kOk},
      {"HEAD /x HTTP/1.0\n\n", HeadStatus::kOk},
      {"DELETE /x HTTP/1.1\r\n\r\n", HeadStatus::kOk},
      {"PUT /x HTTP/1.1\r\n\r\n", HeadStatus::kOk},  // no length: no body
      {"GET /x HTTP/2.0\r\n\r\n", HeadStatus::kVersionNotSupported},
      {"GET /x HTTP/1.2\r\n\r\n", HeadStatus::kVersionNotSupported},
      {"GET /x HTTP/0.9\r\n\r\n", HeadStatus::kVersionNotSupported},
      {"GET /x HTTP/1\r\n\r\n", HeadStatus::kBadRequest},
      {"GET /x HTTP/1.1x\r\n\r\n", HeadStatus::kBadRequest},
      {"GET /x HTTP/99999999999.1\r\n\r\n", HeadStatus::kBadRequest},
      {"GET /x\r\n\r\n", HeadStatus::kBadRequest},
      {"GET  /x HTTP/1.1\r\n\r\n", HeadStatus::kBadRequest},
      {"GET /x  HTTP/1.1\r\n\r\n", HeadStatus::kBadRequest},
      {"GET /x HTTP/1.1 \r\n\r\n", HeadStatus::kBadRequest},
      {"GET x HTTP/1.1\r\n\r\n", HeadStatus::kBadRequest},
      {"GET http://h/x HTTP/1.1\r\n\r\n", HeadStatus::kBadRequest},
      {"get /x HTTP/1.1\r\n\r\n", HeadStatus::kBadRequest},
      {"OPTIONS /x HTTP/1.1\r\n\r\n", HeadStatus::kBadRequest},
      {"GET /a%00b HTTP/1.1\r\n\r\n", HeadStatus::kBadRequest},
      {"GET /x HTTP/1.1\r\nNo colon\r\n\r\n", HeadStatus::kBadRequest},
      {"GET /x HTTP/1.1\r\n: v\r\n\r\n", HeadStatus::kBadRequest},
      {"GET /x HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", HeadStatus::kBadRequest},
      {"\r\n\r\n", HeadStatus::kBadRequest},
      {"POST /x HTTP/1.1\r\n\r\n", HeadStatus::kLengthRequired},
      {"POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HeadStatus::kOk},
      {"POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", HeadStatus::kBadRequest},
      {"POST /x HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", HeadStatus::kBadRequest},
      {"POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n", HeadStatus::kBadRequest},
      {"POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       HeadStatus::kBadRequest},
      {"POST /x HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", HeadStatus::kPayloadTooLarge},
      {"PUT /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       HeadStatus::kPayloadTooLarge},
      {"GET /x HTTP/1.1\r\nContent-Length: junk\r\n\r\n", HeadStatus::kOk},  // GET reads no body
  };
  // Each case gets a fresh RequestHead, so no field left over from an earlier parse can affect the
  // status.
  for (const auto& c : kCases) {
    RequestHead r;
    EXPECT_EQ(c.status, parse_head(c.head, kBodyLimit, &r)) << c.head;
  }
}

TEST(HttpRequestTest, RefusesMoreThan64HeadersAndNulBytes) {
  std::string head = "GET /x HTTP/1.1\r\n";
  // Builds exactly 64 headers, H0 to H63, the most that parse_head accepts; one more header makes
  // the head a bad request.
  for (int i = 0; i < 64; ++i) head += "H" + std::to_string(i) + ": v\r\n";
  RequestHead r;
  EXPECT_EQ(HeadStatus::kOk, parse_head(head + "\r\n", kBodyLimit, &r));
  EXPECT_EQ(HeadStatus::kBadRequest, parse_head(head + "H64: v\r\n\r\n", kBodyLimit, &r));
  // The explicit length of 27 keeps the NUL inside the header value: 17 bytes of request line, 8
  // for "A: b\0c\r\n" and 2 for the empty line.
  EXPECT_EQ(HeadStatus::kBadRequest,
            parse_head(std::string("GET /x HTTP/1.1\r\nA: b\0c\r\n\r\n", 27), kBodyLimit, &r));
}

// Paths are decoded before they are cleaned, so encoded dots and slashes are treated as plain
// ones. Malformed escapes such as "%", "%4" or "%zz" pass through literally. "/a/./b/." keeps its
// trailing slash.
TEST(HttpRequestTest, DecodesAndCleansPaths) {
  struct Case {
    const char* raw;
    const char* path;
  };
  const Case kCases[] = {
      {"/", "/"},
      {"/getpred", "/getpred"},
      {"/getpred/", "/getpred/"},
      {"/a+b", "/a+b"},
      {"/a%20b", "/a b"},
      {"/%2e%2e/etc", "/etc"},
      {"/%2E%2E%2Fetc", "/etc"},
      {"/../../x", "/x"},
      {"/a/b/../../..", "/"},
      {"//etc//passwd", "/etc/passwd"},
      {"/a/./b/.", "/a/b/"},
      {"/data/..", "/"},
      {"/a%", "/a%"},
      {"/a%4", "/a%4"},
      {"/a%zz", "/a%zz"},
      {"/...", "/..."},
  };
  for (const auto& c : kCases) {
    std::optional<std::string> decoded = decode_path(c.raw);
    ASSERT_TRUE(decoded) << c.raw;
    EXPECT_EQ(c.path, clean_path(*decoded)) << c.raw;
  }
  // A decoded NUL byte is the one case where decode_path gives nothing, so the request can be
  // refused.
  EXPECT_FALSE(decode_path("/a%00"));
}

// A pattern must cover the whole path and is case-sensitive. '*' matches any run of characters,
// including an empty run and slashes. For "/a*c" against "/abcbc", the star must take "bcb", so
// matching cannot stop at the first 'c'.
TEST(HttpRequestTest, MatchesWholePathsWithStars) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case kCases[] = {
      {"/getpred", "/getpred", true},
      {"/getpred", "/getpred/", false},
      {"/getpred", "/GETPRED", false},
      {"/getpred", "/getpre", false},
      {"/getpred", "/x/getpred", false},
      {"*", "/anything", true},
      {"/a*", "/a", true},
      {"/a*", "/abc/d", true},
      {"/a*c", "/abcbc", true},
      {"/a*c", "/abcb", false},
      {"*/x/*", "/a/x/b", true},
      {"/**", "/", true},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.match, match_pattern(c.pattern, c.path)) << c.pattern << " " << c.path;
}

TEST(HttpRequestTest, FindsFormVariables) {
  struct Case {
    const char* text;
    const char* name;
    // std::nullopt means the name is absent, while "" means it is present with an empty value, as
    // in "key=".
    std::optional<std::string> value;
  };
  // A name matches case-insensitively but only at the start of a pair, so "akey" and "a=key" do
  // not count. The first matching pair wins. '+' becomes a space, bad escapes stay literal, and
  // %00 yields a real NUL byte.
  const Case kCases[] = {
      {"key=abc", "key", "abc"},         {"KEY=abc", "key", "abc"},
      {"a=1&Key=2&key=3", "kEy", "2"},   {"akey=1&key=2", "key", "2"},
      {"key2=1", "key", std::nullopt},   {"key", "key", std::nullopt},
      {"a=key=1", "key", std::nullopt},  {"key=", "key", ""},
      {"key=a+b%21%2", "key", "a b!%2"}, {"key=%4G%", "key", "%4G%"},
      {"key=x%26y&z=1", "key", "x&y"},   {"key=x%00y", "key", std::string("x\0y", 3)},
      {"", "key", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.value, find_var(c.text, c.name)) << c.text;
}

// lookup_var takes the body's value when the body holds the name, and otherwise falls back to the
// query; with neither present it gives nothing.
TEST(HttpRequestTest, BodyBeatsQueryWhenItHoldsTheName) {
  std::optional<std::string_view> query = std::string_view("k=query");
  EXPECT_EQ("body", lookup_var(query, "k=body", "k"));
  EXPECT_EQ("query", lookup_var(query, "other=1", "k"));
  EXPECT_EQ("query", lookup_var(query, "", "k"));
  EXPECT_EQ(std::nullopt, lookup_var(std::nullopt, "", "k"));
}

TEST(HttpRequestTest, EscapesForHtml) {
  EXPECT_EQ("&lt;b&gt;&amp;&quot;x&#39;", html_escape("<b>&\"x'"));
}

// What a peer renders with Request::serialize, the server's argument lookup
// gives back byte for byte (up to a NUL byte, since handlers see C texts).
TEST(HttpRequestTest, EveryByteOfARenderedArgumentArrivesIntact) {
  std::string value;
  // Starting at 1 covers every byte value except NUL.
  for (int b = 1; b < 256; ++b) value += static_cast<char>(b);
  value += "&%+= \t\n%41";
  NIMBRET::DHT::UTILS::REQUEST::Request request("ov", NIMBRET::DHT::CORE::PROTOCOLS::CHORD::PUT);
  request.addArg("key", "k");
  request.addArg("value", value);
  std::string target = request.serialize();
  // Everything after the first '?' of the rendered target is the query, which find_var parses as
  // form variables.
  std::string query = target.substr(target.find('?') + 1);
  EXPECT_EQ(value, find_var(query, "value"));
  EXPECT_EQ("k", find_var(query, "key"));
  // The rendered target also carries a checksum variable, which is "0" for this request.
  EXPECT_EQ("0", find_var(query, "checksum"));
}

}  // namespace
