// /stats and /metrics of a node process after known requests: the JSON
// document and the Prometheus text hold the counts those requests must
// give, and the text follows the exposition format's rules (checked by the
// small parser below, in place of promtool).
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/node_process.h"

using namespace nimbret_test;

namespace {

// Result of parse_exposition: each sample keyed by its series as written, and each declared
// family's type. Lookups in the test must match the label order and quoting that the node writes.
struct Exposition {
  std::map<std::string, double> samples;      // "name{labels}" -> value, labels as written
  std::map<std::string, std::string> types;   // family -> type
};

// The family a sample belongs to: its name, or for a histogram's series
// the name without _bucket, _sum or _count.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
  // Strips _bucket, _sum or _count only when the rest is a family already declared as histogram.
  // Otherwise the whole name is the family, so a counter named x_count stays its own family. The
  // size check keeps a bare "_sum" from becoming an empty family.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      const std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      if (it != types.end() && it->second == "histogram") return base;
    }
  }
  return name;
}

// Reads the text, recording a test failure for every rule it breaks.
Exposition parse_exposition(const std::string& text) {
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  // The value must be one field with no spaces, so a sample with a trailing timestamp fails to
  // match and is reported by the final else branch.
  static const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+))");
  // Matches one name="value" pair followed by a comma or the end. Inside the quotes only the
  // escapes \\, \" and \n are allowed.
  static const std::regex label(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)\"(,|$))");
  Exposition e;
  std::set<std::string> helped, sampled;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back()) << "the text ends with a line end";
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a final '\n', end is npos, substr takes the rest of the text, and start jumps to
    // size() so the loop stops. A trailing '\n' never yields an empty last line.
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(helped.insert(m[1]).second) << "second HELP: " << line;
    } else if (std::regex_match(line, m, type)) {
      // A TYPE line is valid only before any sample of its family. sampled records each family
      // once its first sample is read.
      EXPECT_EQ(0u, sampled.count(m[1])) << "TYPE after samples: " << line;
      EXPECT_TRUE(e.types.emplace(m[1], m[2]).second) << "second TYPE: " << line;
    } else if (std::regex_match(line, m, sample)) {
      const std::string name = m[1];
      // family_of sees only the TYPE lines read so far, so a histogram series before its TYPE line
      // is reported as "sample without TYPE".
      const std::string fam = family_of(name, e.types);
      EXPECT_EQ(1u, e.types.count(fam)) << "sample without TYPE: " << line;
      EXPECT_TRUE(name.rfind("nimbret_", 0) == 0 || name.rfind("process_", 0) == 0) << line;
      if (e.types[fam] == "counter") {
        EXPECT_EQ("_total", name.substr(name.size() - 6)) << line;
      }
      std::string labels = m[3];
      // Each label must match at the very start of what is left, and the loop continues on the
      // suffix. For example, op="put",outcome="done" is consumed as op="put", and then
      // outcome="done" matches against the end of the string.
      for (std::smatch l; !labels.empty(); labels = l.suffix()) {
        if (!std::regex_search(labels, l, label) || l.position(0) != 0) {
          ADD_FAILURE() << "labels of: " << line;
          break;
        }
      }
      char* rest = nullptr;
      const std::string value = m[4];
      // +Inf becomes 1e308, above any finite bucket bound. For any other value, strtod must
      // consume the whole field, which is checked through rest.
      const double v = value == "+Inf" ? 1e308 : std::strtod(value.c_str(), &rest);
      EXPECT_TRUE(value == "+Inf" || (rest != nullptr && *rest == '\0')) << line;
      EXPECT_TRUE(e.samples.emplace(name + m[2].str(), v).second) << "repeated series: " << line;
      sampled.insert(fam);
    } else {
      ADD_FAILURE() << "not a line of the format: '" << line << "'";
    }
  }
  // Histograms: cumulative buckets ending in +Inf, which equals _count.
  for (const auto& [fam, kind] : e.types) {
    // Every family with a TYPE line also needs exactly one HELP line.
    EXPECT_EQ(1u, helped.count(fam)) << fam << " has no HELP";
    if (kind != "histogram") continue;
    // Bound and count of each bucket, by the series' other labels.
    std::map<std::string, std::vector<std::pair<double, double>>> groups;
    // The le label must come last. For op="put",le="0.5", group 1 is op="put", (trailing comma
    // kept) and group 2 is 0.5.
    const std::regex bucket("^" + fam + "_bucket\\{(.*)le=\"([^\"]*)\"\\}$");
    for (const auto& [series, v] : e.samples) {
      std::smatch b;
      if (!std::regex_match(series, b, bucket)) continue;
      groups[b[1]].emplace_back(b[2] == "+Inf" ? 1e308 : std::stod(b[2]), v);
    }
    if (groups.empty()) ADD_FAILURE() << fam << " has no buckets";
    for (auto& [labels, buckets] : groups) {
      // Sorting the pairs orders buckets by bound, so +Inf (1e308) comes last, and counts can then
      // be compared neighbour to neighbour.
      std::sort(buckets.begin(), buckets.end());
      // Turns the captured prefix into the suffix used by _count and _sum. For example, op="put",
      // becomes {op="put"}, and an unlabelled histogram gets "".
      const std::string own = labels.empty() ? "" : "{" + labels.substr(0, labels.size() - 1) + "}";
      EXPECT_EQ(1e308, buckets.back().first) << fam << own << " has no +Inf bucket";
      for (std::size_t i = 1; i < buckets.size(); ++i) {
        EXPECT_LE(buckets[i - 1].second, buckets[i].second) << fam << own << " buckets are not cumulative";
      }
      // The +Inf bucket must equal _count for the same labels.
      EXPECT_EQ(buckets.back().second, e.samples[fam + "_count" + own]) << fam << own;
      EXPECT_EQ(1u, e.samples.count(fam + "_sum" + own)) << fam << own;
    }
  }
  return e;
}

// The body of a whole HTTP/1.1 response, after checking its head.
std::string body_of(const std::string& reply, const std::string& contentType) {
  const std::size_t head = reply.find("\r\n\r\n");
  EXPECT_NE(std::string::npos, head) << reply;
  if (head == std::string::npos) return "";
  // The status line must sit at offset 0, not merely appear somewhere in the reply.
  EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << reply.substr(0, head);
  EXPECT_NE(std::string::npos, reply.find("\r\nContent-Type: " + contentType + "\r\n")) << reply.substr(0, head);
  const std::string body = reply.substr(head + 4);
  // Content-Length must equal the number of bytes actually after the blank line.
  EXPECT_NE(std::string::npos, reply.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  return body;
}

TEST(Metrics, CountWhatTheNodeWasAskedAndFollowTheFormat) {
  NodeProcess node(free_ports(31400, 1)[0]);
  // Values total 5+2+1 = 8 bytes. After c (1 byte) is removed below, 2 pairs and 7 bytes remain,
  // which are the nimbret_pairs and nimbret_pair_bytes expected later.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "12345"}, {"b", "xy"}, {"c", "q"}};
  // A /put is answered with an empty body. value_or("?") makes a missing reply fail the comparison
  // instead of passing as "".
  for (const auto& [k, v] : pairs) ASSERT_EQ("", node.request("/put?key=" + k + "&value=" + v).value_or("?"));
  EXPECT_EQ("xy", node.request("/get?key=b").value_or("?"));
  EXPECT_EQ("null", node.request("/get?key=missing").value_or("?"));
  EXPECT_EQ("", node.request("/removekey?key=c").value_or("?"));
  // The peer /fetch answers "-" for the removed key. It adds a third get operation (found b,
  // absent missing, absent c), which is why op="get" counts 3.
  EXPECT_EQ("-", peer_request(node.port(), "/fetch?key=c").value_or("?"));
  // Paths besides the peer endpoints, each counted under its own label or "other".
  for (const char* path : {"/data/", "/data/a", "/health", "/no-such-path", "/.."}) peer_request(node.port(), path);

  const Exposition m = parse_exposition(body_of(peer_request(node.port(), "/metrics").value_or(""),
                                                "text/plain; version=0.0.4; charset=utf-8"));
  // 3 puts, 3 gets and 1 remove make the 7 operations, all counted under peer_requests="0".
  const std::map<std::string, double> expected = {
      {"nimbret_requests_total{endpoint=\"/put\"}", 3},
      {"nimbret_requests_total{endpoint=\"/get\"}", 2},
      {"nimbret_requests_total{endpoint=\"/removekey\"}", 1},
      {"nimbret_requests_total{endpoint=\"/fetch\"}", 1},
      {"nimbret_pairs", 2},
      {"nimbret_pair_bytes", 7},
      {"nimbret_replicas", 0},
      {"nimbret_operations_by_peer_requests_total{peer_requests=\"0\"}", 7},  // alone: every operation here
      {"nimbret_operations_by_peer_requests_total{peer_requests=\"1\"}", 0},
      {"nimbret_operations_failed_total", 0},
      {"nimbret_operations_total{op=\"put\",outcome=\"done\"}", 3},
      {"nimbret_operations_total{op=\"put\",outcome=\"failed\"}", 0},
      {"nimbret_operations_total{op=\"get\",outcome=\"found\"}", 1},
      {"nimbret_operations_total{op=\"get\",outcome=\"absent\"}", 2},
      {"nimbret_operations_total{op=\"remove\",outcome=\"done\"}", 1},
      {"nimbret_operation_duration_seconds_count{op=\"put\"}", 3},
      {"nimbret_operation_duration_seconds_count{op=\"get\"}", 3},
      {"nimbret_requests_total{endpoint=\"/data\"}", 2},
      {"nimbret_requests_total{endpoint=\"/health\"}", 1},
      {"nimbret_requests_total{endpoint=\"other\"}", 2},
      {"nimbret_alone", 1},
      {"nimbret_successor_answering", 1},
      {"nimbret_pairs_under_replicated", 2},  // alone: no pair has the copies wanted
  };
  for (const auto& [series, value] : expected) {
    ASSERT_EQ(1u, m.samples.count(series)) << series;
    EXPECT_EQ(value, m.samples.at(series)) << series;
  }
  // Every answered peer request is in the duration histogram, whatever else
  // the node's own maintenance asked it.
  double requests = 0;
  for (const auto& [series, value] : m.samples) {
    // Only the endpoints outside this list are summed. In this test that is /put 3, /get 2,
    // /removekey 1 and /fetch 1, which gives 7. Maintenance traffic may add more, hence EXPECT_GE
    // together with equality to the histogram count.
    const bool other = std::regex_search(series, std::regex("endpoint=\"(/stats|/metrics|/ring|/health|/ready|/data|/ping|"
                                                            "/pong|/requesthandler|/hash|/shutdown|other)\""));
    if (series.rfind("nimbret_requests_total{", 0) == 0 && !other) requests += value;
  }
  EXPECT_EQ(requests, m.samples.at("nimbret_request_duration_seconds_count"));
  EXPECT_GE(requests, 7);
  EXPECT_EQ("counter", m.types.at("nimbret_requests_total"));
  EXPECT_EQ("histogram", m.types.at("nimbret_request_duration_seconds"));
  const std::string info = "nimbret_info{name=\"";
  bool found = false;
  for (const auto& [series, value] : m.samples) {
    if (series.rfind(info, 0) == 0) {
      found = true;
      // The info series must start with a name label and also carry an id label equal to the
      // node's id. Its value must be 1.
      EXPECT_NE(std::string::npos, series.find(",id=\"" + std::to_string(node.id()) + "\"")) << series;
      EXPECT_EQ(1, value);
    }
  }
  EXPECT_TRUE(found);
  // The process figures every exporter has.
  EXPECT_GT(m.samples.at("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(m.samples.at("process_open_fds"), 2);
  EXPECT_GE(m.samples.at("process_cpu_seconds_total"), 0);
  const double now = static_cast<double>(std::time(nullptr));
  // The start time must be within 300 seconds of the test's own clock.
  EXPECT_NEAR(now, m.samples.at("process_start_time_seconds"), 300);

  // The JSON document holds the same counts.
  const std::string stats = body_of(peer_request(node.port(), "/stats").value_or(""), "application/json");
  // Each field is searched as a substring including its trailing comma, so it must not be the last
  // member of its object. The array puts all 7 operations in its first slot, as in
  // peer_requests="0".
  for (const char* field : {"\"pairs\":2,", "\"pair_bytes\":7,", "\"under_replicated\":2,", "\"/put\":3,", "\"/get\":2,", "\"/removekey\":1,",
                            "\"operations_failed\":0,", "\"operations_by_peer_requests\":[7,0,0,0,0]"}) {
    EXPECT_NE(std::string::npos, stats.find(field)) << field << " in " << stats;
  }
}

}  // namespace
