// The node's own figures (see NodeReport.h).
#include <cstdio>
#include <sstream>

#include "nimbret/dht/core/protocols/chord/NodeReport.h"

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/PeerEndpoints.h"
#include "nimbret/dht/core/protocols/chord/Replicator.h"
#include "nimbret/utils/Json.h"
#include "nimbret/utils/ProcessFigures.h"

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

// A successor heard from within this is answering (rounds come every
// 250 to 600 ms).
constexpr std::chrono::seconds kSuccessorAnsweringWithin{10};

// Builds a JSON array of the nodes' toString texts, with a comma before every entry but the first.
// An empty list gives "[]".
std::string node_list(const nodesVector& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + json_string(nodes[i]->toString());
  return out + "]";
}

// A label value as the exposition format writes it.
std::string label(const std::string& value) {
  // Escapes only backslash, double quote and newline. For example, a"b becomes "a\"b".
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

// Up to 9 significant digits in %g form, so 0.00025 prints as 0.00025 and 2.5 as 2.5, while large
// values switch to exponent form.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// "# HELP" and "# TYPE" lines of one metric family.
void family(std::ostringstream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

// The series of one histogram; `labels` ("op=\"put\"", or empty) go before
// the bucket's bound.
void histogram(std::ostringstream& out, const char* name, const std::string& labels, const DurationHistogram& h) {
  // Writes one _bucket line per bound with its cumulative count. For example, with labels op="put"
  // a line reads name_bucket{op="put",le="0.001"} 3.
  const auto& bounds = NodeCounters::durationBounds();
  const std::vector<uint64_t> buckets = h.buckets();
  const std::string before = labels.empty() ? "{" : "{" + labels + ",";
  const std::string plain = labels.empty() ? "" : "{" + labels + "}";
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    out << name << "_bucket" << before << "le=\"" << number(bounds[i]) << "\"} " << buckets[i] << '\n';
  }
  // The +Inf bucket and _count both use the last cumulative value, which includes the overflow
  // bucket. _sum carries the labels without le.
  out << name << "_bucket" << before << "le=\"+Inf\"} " << buckets.back() << '\n'
      << name << "_sum" << plain << ' ' << number(h.sumSeconds()) << '\n'
      << name << "_count" << plain << ' ' << buckets.back() << '\n';
}

}  // namespace

// The #error above makes a build without NIMBRET_VERSION fail rather than report an empty version.
const char* NodeReport::version() { return NIMBRET_VERSION; }

NodeReport::NodeReport(const ChordNode& node) : node_(node) {}


// Holders wanted are replicaCount - 1. While fewer holders exist, every stored pair counts; for
// example, replicaCount 3 with one holder gives all pairs. With enough holders, only the pairs the
// comparison finds lacking are counted.
uint64_t NodeReport::underReplicated() const {
  const int wanted = node_.parts.replicaCount - 1;
  if (wanted <= 0) return 0;
  if (static_cast<int>(node_.parts.replicator->holders().size()) < wanted) return node_.parts.store->usage().files;
  return node_.parts.comparison->lackingPairs();
}

std::string NodeReport::json() const {
  const NodePtr self = node_.getThisNode();
  const STORE::FileStore::Usage pairs = node_.parts.store->usage();
  const STORE::FileStore::Usage copies = node_.parts.replicaStore->usage();
  // Uptime is measured on the steady clock from startedAt, as fractional seconds.
  const auto uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - node_.parts.startedAt).count();
  std::ostringstream out;
  out << "{\"name\":" << json_string(node_.overlayIdentifier) << ",\"id\":" << self->getId()
      << ",\"address\":" << json_string(self->getIp()) << ",\"port\":" << self->getPort()
      << ",\"uptime_seconds\":" << number(uptime) << ",\"version\":" << json_string(version())
      << ",\"predecessor\":" << json_string(node_.getPredecessor()->toString())
      << ",\"successor\":" << json_string(node_.getSuccessor()->toString())
      << ",\"successor_list\":" << node_list(node_.pointers.successorList()) << ",\"fingers\":" << node_list(node_.pointers.fingers())
      << ",\"known_peers\":" << node_.knownPeers().size() << ",\"pairs\":" << pairs.files
      << ",\"pair_bytes\":" << pairs.bytes << ",\"replicas\":" << copies.files
      << ",\"replica_bytes\":" << copies.bytes << ",\"replicas_wanted\":" << node_.parts.replicaCount
      << ",\"under_replicated\":" << underReplicated() << ",\"requests\":{";
  const auto& endpoints = peer_endpoints();
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    // Request counts are indexed in peer_endpoints() order, the same index countRequest receives.
    out << (i ? "," : "") << json_string(endpoints[i].path) << ':' << node_.counters.requests(i);
  }
  out << "},\"lookups_forwarded\":" << node_.counters.lookupRequests()
      << ",\"operations_failed\":" << node_.counters.operationsFailed()
      << ",\"peers_repaired\":" << node_.counters.peersRepaired() << ",\"maintenance_rounds\":" << node_.counters.rounds()
      << ",\"peer_requests_sent\":" << node_.counters.peerRequestsSent() << ",\"operations_by_peer_requests\":[";
  const std::vector<uint64_t> hops = node_.counters.operationHops();
  for (std::size_t i = 0; i < hops.size(); ++i) out << (i ? "," : "") << hops[i];
  // Closes the hops array and then the outer object.
  out << "]}";
  return out.str();
}

// Builds the metrics text in the Prometheus exposition format: a HELP and TYPE pair for each
// family, followed by its series.
std::string NodeReport::metrics() const {
  const NodePtr self = node_.getThisNode();
  const STORE::FileStore::Usage pairs = node_.parts.store->usage();
  const STORE::FileStore::Usage copies = node_.parts.replicaStore->usage();
  std::ostringstream out;
  family(out, "nimbret_info", "gauge", "The node's identity in its labels; always 1.");
  out << "nimbret_info{name=" << label(node_.overlayIdentifier) << ",id=" << label(self->getIdString())
      << ",address=" << label(self->getIp()) << ",port=" << label(std::to_string(self->getPort()))
      << ",version=" << label(version()) << "} 1\n";
  family(out, "nimbret_uptime_seconds", "gauge", "Seconds since the node started.");
  out << "nimbret_uptime_seconds "
      << number(std::chrono::duration<double>(std::chrono::steady_clock::now() - node_.parts.startedAt).count()) << '\n';
  const struct {
    const char* name;
    const char* help;
    uint64_t value;
  } gauges[] = {
      {"nimbret_pairs", "Pairs this node holds.", pairs.files},
      {"nimbret_pair_bytes", "Bytes of the pairs this node holds.", pairs.bytes},
      {"nimbret_replicas", "Copies this node keeps of the pairs of the nodes before it.", copies.files},
      {"nimbret_replica_bytes", "Bytes of those copies.", copies.bytes},
      {"nimbret_known_peers", "Peers in the node's table of known peers.", node_.knownPeers().size()},
  };
  for (const auto& g : gauges) {
    family(out, g.name, "gauge", g.help);
    out << g.name << ' ' << g.value << '\n';
  }

  family(out, "nimbret_requests_total", "counter", "Requests the node answered, by endpoint.");
  const auto& endpoints = peer_endpoints();
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    out << "nimbret_requests_total{endpoint=" << label(endpoints[i].path) << "} " << node_.counters.requests(i) << '\n';
  }
  // The refusal family appears only when the node has a ring secret.
  if (node_.ringSecret) {
    family(out, "nimbret_requests_refused_total", "counter",
           "Requests refused for a missing or bad proof of the ring secret, by reason.");
    using Verdict = TRANSPORT::RingSecret::Verdict;
    for (Verdict v : {Verdict::kMissing, Verdict::kWrong, Verdict::kOutsideWindow, Verdict::kReplayed}) {
      out << "nimbret_requests_refused_total{reason=" << label(TRANSPORT::RingSecret::label(v)) << "} "
          << node_.ringSecret->refused(v) << '\n';
    }
  }
  {
    // The other paths, so every request is counted under a bounded set of labels.
    const auto& paths = NodeCounters::otherPaths();
    // These lines belong to the nimbret_requests_total family declared above, so no second
    // HELP/TYPE is written. The last count, past the named paths, gets the label "other".
    const std::vector<uint64_t> other = node_.counters.otherRequests();
    for (std::size_t i = 0; i < other.size(); ++i) {
      out << "nimbret_requests_total{endpoint=" << label(i < paths.size() ? paths[i] : "other") << "} " << other[i]
          << '\n';
    }
  }
  family(out, "nimbret_request_duration_seconds", "histogram", "Time the node took to answer a peer request.");
  histogram(out, "nimbret_request_duration_seconds", "", node_.counters.requestTimes());

  using Op = NodeCounters::Op;
  using Outcome = NodeCounters::Outcome;
  family(out, "nimbret_operations_total", "counter",
         "Puts, gets and removes the node carried out for a client or a peer, by outcome.");
  // Each op lists only the outcomes it can have: gets report found or absent but not partial or
  // unknown, while puts and removes never report found or absent.
  const struct {
    Op op;
    std::vector<Outcome> outcomes;
  } kinds[] = {
      {Op::kPut, {Outcome::kDone, Outcome::kPartial, Outcome::kFailed, Outcome::kUnknown}},
      {Op::kGet, {Outcome::kFound, Outcome::kAbsent, Outcome::kFailed}},
      {Op::kRemove, {Outcome::kDone, Outcome::kPartial, Outcome::kFailed, Outcome::kUnknown}},
  };
  for (const auto& k : kinds) {
    for (Outcome o : k.outcomes) {
      out << "nimbret_operations_total{op=" << label(NodeCounters::label(k.op))
          << ",outcome=" << label(NodeCounters::label(o)) << "} " << node_.counters.outcomes(k.op, o) << '\n';
    }
  }
  family(out, "nimbret_operation_duration_seconds", "histogram", "Time a put, get or remove took on this node.");
  // Three histograms, one per op, share the one family and differ only in their op label.
  for (const auto& k : kinds) {
    histogram(out, "nimbret_operation_duration_seconds", "op=" + label(NodeCounters::label(k.op)),
              node_.counters.operationTimes(k.op));
  }
  family(out, "nimbret_maintenance_round_duration_seconds", "histogram",
         "Time a maintenance round took (the peer requests of keeping the ring).");
  histogram(out, "nimbret_maintenance_round_duration_seconds", "", node_.counters.roundTimes());

  // The ring as this node sees it.
  const bool alone = node_.getSuccessor()->getId() == self->getId();
  // Rebuilds the successor's last answer time from its stored tick count.
  const auto heard = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(node_.pointers.successorAnsweredAt()));
  // Being alone counts as answering; otherwise the last answer must lie within 10 s.
  const bool answering = alone || std::chrono::steady_clock::now() - heard < kSuccessorAnsweringWithin;
  const struct {
    const char* name;
    const char* help;
    uint64_t value;
  } ring[] = {
      {"nimbret_alone", "1 when the node knows no other node of its ring.", alone ? 1u : 0u},
      {"nimbret_successor_answering", "1 when the successor answered in the last 10 s (or the node is alone).",
       answering ? 1u : 0u},
      {"nimbret_copy_holders", "Nodes after this one that keep copies of its pairs.", node_.parts.replicator->holders().size()},
      {"nimbret_copy_holders_wanted", "Nodes after this one that should keep copies (replicas - 1).",
       static_cast<uint64_t>(node_.parts.replicaCount > 1 ? node_.parts.replicaCount - 1 : 0)},
      {"nimbret_range_compared",
       "1 when the node's pairs have been compared with every holder's copies since its range last changed.",
       node_.parts.comparison->settled() ? 1u : 0u},
      {"nimbret_pairs_under_replicated",
       "Pairs of this node with fewer copies than wanted: all while it has fewer holders than wanted, else those a "
       "holder is known to lack.",
       underReplicated()},
  };
  for (const auto& g : ring) {
    family(out, g.name, "gauge", g.help);
    out << g.name << ' ' << g.value << '\n';
  }

  const struct {
    const char* name;
    const char* help;
    uint64_t value;
  } totals[] = {
      {"nimbret_lookups_forwarded_total", "Lookup requests the node sent to peers.", node_.counters.lookupRequests()},
      {"nimbret_operations_failed_total", "Puts, gets and removes the node could not carry out.",
       node_.counters.operationsFailed()},
      {"nimbret_peers_repaired_total", "Times the node gave up on a silent peer and repaired its pointers.",
       node_.counters.peersRepaired()},
      {"nimbret_maintenance_rounds_total", "Maintenance rounds the node ran.", node_.counters.rounds()},
      {"nimbret_peer_requests_sent_total", "Requests the node sent to other nodes.", node_.counters.peerRequestsSent()},
  };
  for (const auto& t : totals) {
    family(out, t.name, "counter", t.help);
    out << t.name << ' ' << t.value << '\n';
  }
  family(out, "nimbret_operations_by_peer_requests_total", "counter",
         "Puts, gets and removes the node carried out, by the requests it sent to peers for each.");
  const std::vector<uint64_t> hops = node_.counters.operationHops();
  for (std::size_t i = 0; i < hops.size(); ++i) {
    // The last bucket gathers every higher count, so its label gets a "+". For example, four
    // entries give "0", "1", "2" and "3+".
    const std::string requests = i + 1 < hops.size() ? std::to_string(i) : std::to_string(i) + "+";
    out << "nimbret_operations_by_peer_requests_total{peer_requests=" << label(requests) << "} " << hops[i] << '\n';
  }

  // CPU time is always written. The start time, memory and descriptor figures are written only
  // when they could be read.
  const NIMBRET::UTILS::ProcessFigures process = NIMBRET::UTILS::read_process_figures();
  family(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  out << "process_cpu_seconds_total " << number(process.cpuSeconds) << '\n';
  if (process.startTimeSeconds) {
    family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    out << "process_start_time_seconds " << number(*process.startTimeSeconds) << '\n';
  }
  if (process.residentBytes) {
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out << "process_resident_memory_bytes " << *process.residentBytes << '\n';
  }
  if (process.virtualBytes) {
    family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out << "process_virtual_memory_bytes " << *process.virtualBytes << '\n';
  }
  if (process.openFds) {
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    out << "process_open_fds " << *process.openFds << '\n';
  }
  return out.str();
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
