// The node's own figures: one JSON document (GET /stats) and the same in
// the Prometheus text exposition format (GET /metrics).
#include <cstdio>
#include <sstream>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/PeerEndpoints.h"
#include "nimbret/utils/Json.h"

#ifndef NIMBRET_VERSION
#error "NIMBRET_VERSION comes from the build (CMakeLists.txt, project version)"
#endif

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using NIMBRET::UTILS::json_string;

namespace {

// Writes a JSON array of each node's toString() as a JSON string, with commas between the
// elements. An empty vector gives "[]".
std::string node_list(const nodesVector& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + json_string(nodes[i]->toString());
  return out + "]";
}

// A label value as the exposition format writes it.
std::string label(const std::string& value) {
  // Wraps the value in double quotes. A backslash or double quote gets a backslash in front of it,
  // and a newline becomes the two characters \n. Every other byte passes through unchanged, so a"b
  // comes out as "a\"b".
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// %.9g keeps at most nine significant digits and drops trailing zeros. For example, 0.5 gives
// "0.5" and 1234567890 gives "1.23456789e+09". The 32-byte buffer holds any such result.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// "# HELP" and "# TYPE" lines of one metric family.
void family(std::ostringstream& out, const char* name, const char* type, const char* help) {
  // Each family's HELP and TYPE lines must come before its samples, so every caller below writes
  // them first.
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

// The string is fixed at build time. The #error above stops the build when NIMBRET_VERSION is not
// defined.
const char* ChordNode::version() { return NIMBRET_VERSION; }

// Builds one JSON object. Uptime comes from the steady clock since startedAt, and the pair and
// replica counts and bytes come from the two stores' usage().
std::string ChordNode::statsJson() const {
  const NodePtr self = getThisNode();
  const STORE::FileStore::Usage pairs = store->usage();
  const STORE::FileStore::Usage copies = replicaStore->usage();
  const auto uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
  std::ostringstream out;
  out << "{\"name\":" << json_string(overlayIdentifier) << ",\"id\":" << self->getId()
      << ",\"address\":" << json_string(self->getIp()) << ",\"port\":" << self->getPort()
      << ",\"uptime_seconds\":" << number(uptime) << ",\"version\":" << json_string(version())
      << ",\"predecessor\":" << json_string(getPredecessor()->toString())
      << ",\"successor\":" << json_string(getSuccessor()->toString())
      << ",\"successor_list\":" << node_list(getSuccessorList()) << ",\"fingers\":" << node_list(getFingerTable())
      << ",\"known_peers\":" << knownPeers().size() << ",\"pairs\":" << pairs.files
      << ",\"pair_bytes\":" << pairs.bytes << ",\"replicas\":" << copies.files
      << ",\"replica_bytes\":" << copies.bytes << ",\"requests\":{";
  // The request counts are keyed by endpoint path, in peer_endpoints() order. counters.requests(i)
  // is read at the same index, so the counters are indexed by each endpoint's position in that
  // list.
  const auto& endpoints = peer_endpoints();
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    out << (i ? "," : "") << json_string(endpoints[i].path) << ':' << counters.requests(i);
  }
  out << "},\"lookups_forwarded\":" << counters.lookupRequests()
      << ",\"operations_failed\":" << counters.operationsFailed()
      << ",\"peers_repaired\":" << counters.peersRepaired() << ",\"maintenance_rounds\":" << counters.rounds()
      << ",\"peer_requests_sent\":" << counters.peerRequestsSent() << ",\"operations_by_peer_requests\":[";
  // Entry i counts operations that sent i peer requests. Here it is a plain array; the metrics
  // text labels its last entry as "i+".
  const std::vector<uint64_t> hops = counters.operationHops();
  for (std::size_t i = 0; i < hops.size(); ++i) out << (i ? "," : "") << hops[i];
  out << "]}";
  return out.str();
}

// Produces the Prometheus text exposition. Every family gets its HELP and TYPE lines and then its
// samples.
std::string ChordNode::metricsText() const {
  const NodePtr self = getThisNode();
  const STORE::FileStore::Usage pairs = store->usage();
  const STORE::FileStore::Usage copies = replicaStore->usage();
  std::ostringstream out;
  family(out, "nimbret_info", "gauge", "The node's identity in its labels; always 1.");
  // Every label value is a string, so the id is taken as text and the port is converted with
  // to_string. The sample's value is always 1.
  out << "nimbret_info{name=" << label(overlayIdentifier) << ",id=" << label(self->getIdString())
      << ",address=" << label(self->getIp()) << ",port=" << label(std::to_string(self->getPort()))
      << ",version=" << label(version()) << "} 1\n";
  family(out, "nimbret_uptime_seconds", "gauge", "Seconds since the node started.");
  out << "nimbret_uptime_seconds "
      << number(std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count()) << '\n';
  // One gauge per row. knownPeers().size() is converted to uint64_t to fit the table.
  const struct {
    const char* name;
    const char* help;
    uint64_t value;
  } gauges[] = {
      {"nimbret_pairs", "Pairs this node holds.", pairs.files},
      {"nimbret_pair_bytes", "Bytes of the pairs this node holds.", pairs.bytes},
      {"nimbret_replicas", "Copies this node keeps of the pairs of the nodes before it.", copies.files},
      {"nimbret_replica_bytes", "Bytes of those copies.", copies.bytes},
      {"nimbret_known_peers", "Peers in the node's table of known peers.", knownPeers().size()},
  };
  for (const auto& g : gauges) {
    family(out, g.name, "gauge", g.help);
    out << g.name << ' ' << g.value << '\n';
  }

  family(out, "nimbret_requests_total", "counter", "Requests the node answered, by endpoint.");
  const auto& endpoints = peer_endpoints();
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    out << "nimbret_requests_total{endpoint=" << label(endpoints[i].path) << "} " << counters.requests(i) << '\n';
  }
  // Refusal counters appear only when a ring secret is set. Each of the four verdicts gets a line,
  // even at zero.
  if (ringSecret) {
    family(out, "nimbret_requests_refused_total", "counter",
           "Requests refused for a missing or bad proof of the ring secret, by reason.");
    using Verdict = TRANSPORT::RingSecret::Verdict;
    for (Verdict v : {Verdict::kMissing, Verdict::kWrong, Verdict::kOutsideWindow, Verdict::kReplayed}) {
      out << "nimbret_requests_refused_total{reason=" << label(TRANSPORT::RingSecret::label(v)) << "} "
          << ringSecret->refused(v) << '\n';
    }
  }
  family(out, "nimbret_request_duration_seconds", "histogram", "Time the node took to answer a request.");
  const auto& bounds = NodeCounters::durationBounds();
  const std::vector<uint64_t> buckets = counters.durationBuckets();
  // Both the +Inf bucket and _count print buckets.back(). This relies on durationBuckets() being
  // cumulative, non-empty, at least as long as bounds, and ending with the total number of
  // requests.
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    out << "nimbret_request_duration_seconds_bucket{le=\"" << number(bounds[i]) << "\"} " << buckets[i] << '\n';
  }
  out << "nimbret_request_duration_seconds_bucket{le=\"+Inf\"} " << buckets.back() << '\n'
      << "nimbret_request_duration_seconds_sum " << number(counters.durationSumSeconds()) << '\n'
      << "nimbret_request_duration_seconds_count " << buckets.back() << '\n';

  // Each row becomes its own counter family with a single unlabelled sample.
  const struct {
    const char* name;
    const char* help;
    uint64_t value;
  } totals[] = {
      {"nimbret_lookups_forwarded_total", "Lookup requests the node sent to peers.", counters.lookupRequests()},
      {"nimbret_operations_failed_total", "Puts, gets and removes the node could not carry out.",
       counters.operationsFailed()},
      {"nimbret_peers_repaired_total", "Times the node gave up on a silent peer and repaired its pointers.",
       counters.peersRepaired()},
      {"nimbret_maintenance_rounds_total", "Maintenance rounds the node ran.", counters.rounds()},
      {"nimbret_peer_requests_sent_total", "Requests the node sent to other nodes.", counters.peerRequestsSent()},
  };
  for (const auto& t : totals) {
    family(out, t.name, "counter", t.help);
    out << t.name << ' ' << t.value << '\n';
  }
  family(out, "nimbret_operations_total", "counter",
         "Puts, gets and removes the node carried out, by the requests it sent to peers for each.");
  const std::vector<uint64_t> hops = counters.operationHops();
  for (std::size_t i = 0; i < hops.size(); ++i) {
    // Every entry but the last is labelled by its index, and the last gets a "+". With four
    // entries, the labels are 0, 1, 2 and 3+.
    const std::string requests = i + 1 < hops.size() ? std::to_string(i) : std::to_string(i) + "+";
    out << "nimbret_operations_total{peer_requests=" << label(requests) << "} " << hops[i] << '\n';
  }
  return out.str();
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
