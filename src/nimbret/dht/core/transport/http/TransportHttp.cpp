#include "nimbret/dht/core/transport/http/TransportHttp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "nimbret/dht/core/protocols/chord/PeerEndpoints.h"
#include "nimbret/dht/core/transport/http/HttpOperations.h"
#include "nimbret/dht/utils/HttpClient.h"
#include "nimbret/dht/utils/mongoose_http_server/callbacks/Callbacks.h"
#include "nimbret/dht/utils/mongoose_http_server/callbacks/ChordCallbacks.h"
#include "nimbret/utils/utils.h"
#include "nimbret/utils/Reports.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace TRANSPORT {
namespace HTTP {

namespace {

const std::string kRule(51, '-');

// Takes ownership of a C heap text.
std::optional<std::string> adopt(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string s(text);
  std::free(text);
  return s;
}

}  // namespace

TransportHttp::TransportHttp(int inPort, const std::string& inRoot, const std::string& inListenAddress,
                             std::shared_ptr<RingSecret> inSecret, bool inClosedViews, int inViewsPerSecond)
    : secret(std::move(inSecret)),
      closedViews(inClosedViews),
      viewsPerSecond(inViewsPerSecond),
      myPort(inPort),
      root(inRoot),
      listenAddress(inListenAddress) {
  port = inPort;
  startHTTP();
}

std::optional<std::string> TransportHttp::listenEntries(const std::string& address, int listenPort,
                                                        std::string* problem) {
  const std::string portText = std::to_string(listenPort);
  if (address.empty()) return portText;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(address.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (problem != nullptr) *problem = address + " does not resolve to an IPv4 address (" + gai_strerror(rc) + ")";
    return std::nullopt;
  }
  // The server takes a few listening sockets: a name with more addresses
  // is served on its first ones.
  constexpr std::size_t kMaxAddresses = 8;
  std::vector<std::string> seen;
  for (addrinfo* a = found; a != nullptr && seen.size() < kMaxAddresses; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::find(seen.begin(), seen.end(), text) == seen.end()) seen.emplace_back(text);
  }
  freeaddrinfo(found);
  std::string entries;
  for (const std::string& a : seen) entries += (entries.empty() ? "" : ",") + a + ":" + portText;
  if (entries.empty() && problem != nullptr) *problem = address + " has no IPv4 address";
  return entries.empty() ? std::nullopt : std::optional<std::string>(entries);
}

TransportHttp::~TransportHttp() { stopHTTP(); }

void TransportHttp::startHTTP() {
  std::string problem;
  std::optional<std::string> entries = listenEntries(listenAddress, myPort, &problem);
  if (!entries) {
    // The server refuses the entry as it stands and ends the process the
    // way it does for any port it cannot open.
    std::fprintf(stderr, "nimbret-dht: cannot listen on %s:%d: %s\n", listenAddress.c_str(), myPort, problem.c_str());
    entries = listenAddress + ":" + std::to_string(myPort);
  }
  ctx = mg_start();
  mg_set_option(ctx, "root", root.c_str());
  // Only the stored pairs are files a client may fetch: never the settings
  // (which may hold the encryption key), logs or anything else of the save
  // directory.
  mg_set_option(ctx, "static_path", "/data");
  mg_set_option(ctx, "paced_paths", "/stats,/metrics,/ring");
  mg_set_option(ctx, "paced_per_second", std::to_string(viewsPerSecond).c_str());
  // Every path is bound before the port opens: a request that comes at
  // once must not meet "404 Not Found" (a peer takes a status line for a
  // node of the original protocol).
  initCallbacks();
  mg_set_option(ctx, "ports", entries->c_str());
  const char* ip = getLocalIp();
  std::cout << kRule << "\n"
            << "Server is running on http://" << (ip ? ip : "") << ":" << getPort() << "\n"
            << "Data directory: " << root << "\n"
            << kRule << std::endl;
}

void TransportHttp::stopHTTP() {
  if (ctx == nullptr) return;
  mg_stop(ctx);
  ctx = nullptr;
  std::cout << "Mongoose Server is now stopped" << std::endl;
}

void TransportHttp::initCallbacks() {
  if (ctx == nullptr) return;
  const struct {
    const char* path;
    mg_callback_t handler;
  } kBindings[] = {
      {"/requesthandler", call_request_handler},
      {"/ping", call_ping},
      {"/pong", call_pong},
      {"/getpred", call_chord_getpred},
      {"/findsucc", call_chord_findsucc},
      {"/notif", call_chord_notif},
      {"/join", call_chord_join},
      {"/put", call_chord_put},
      {"/get", call_chord_get},
      {"/removekey", call_chord_removekey},
      {"/setsucc", call_chord_setsucc},
      {"/setpred", call_chord_setpred},
      {"/hash", call_chord_hash},
      {"/shutdown", call_chord_shutdown},
      {"/stats", call_stats},
      {"/ring", call_ring_page},
      {"/metrics", call_metrics},
      {"/health", call_health},
      {"/ready", call_ready},
  };
  if (secret) mg_set_request_check(ctx, &TransportHttp::checkRequest, this);
  mg_set_request_observer(ctx, observe_request, nullptr);
  for (const auto& b : kBindings) mg_set_uri_callback(ctx, b.path, b.handler, nullptr);
  // The endpoints added to the peer table beyond the ones above.
  for (const auto& e : PROTOCOLS::CHORD::peer_endpoints()) {
    bool bound = false;
    for (const auto& b : kBindings) bound = bound || std::strcmp(b.path, e.path) == 0;
    if (!bound) mg_set_uri_callback(ctx, e.path, call_chord_endpoint, nullptr);
  }
}

void TransportHttp::addCallback(const char* uri, mg_callback_t handler) {
  if (ctx != nullptr) mg_set_uri_callback(ctx, uri, handler, nullptr);
}

int TransportHttp::checkRequest(mg_connection* conn, const mg_request_info* info, void* self) {
  auto* transport = static_cast<TransportHttp*>(self);
  const std::string path = info->uri;
  // Liveness and readiness stay open: a service manager or load balancer
  // asks them without the secret, and they tell nothing of the ring.
  if (path == "/health" || path == "/ready") return 1;
  if (!transport->closedViews && (path == "/stats" || path == "/metrics" || path == "/ring")) return 1;
  const std::string body(info->post_data, static_cast<std::size_t>(std::max(info->post_data_len, 0)));
  const RingSecret::Verdict verdict = transport->secret->check(info->request_method, path, info->query_string, body);
  if (verdict == RingSecret::Verdict::kTaken) return 1;
  const std::string reason = std::string("refused: ") + RingSecret::reason(verdict);
  // One line a second at most, through the node's reporter: a stranger's
  // flood must not flood the log.
  std::string shown = path.substr(0, 200);
  for (char& c : shown) c = (c < 0x20 || c == 0x7f) ? '?' : c;
  NIMBRET::UTILS::report_problem("refused requests", "refused a request for " + shown + " from " + returnIP(conn, info) +
                                                         ": " + RingSecret::reason(verdict));
  if (const PROTOCOLS::CHORD::PeerEndpoint* endpoint = PROTOCOLS::CHORD::endpoint_for_path(path)) {
    if (auto reply = PROTOCOLS::CHORD::refusal_reply(*endpoint, reason)) write_reply(conn, *reply);
  } else {
    write_response(conn, "401 Unauthorized", "text/plain; charset=utf-8", reason + "\n",
                   std::strcmp(info->request_method, "HEAD") == 0);
  }
  return 0;
}

std::string TransportHttp::signedTarget(const std::string& target, const std::string& body) const {
  return secret ? secret->sign("POST", target, body) : target;
}

std::optional<std::string> TransportHttp::sendRequest(const UTILS::REQUEST::Request& request,
                                                      const NODE::Node& destination) {
  const std::string target = signedTarget(request.serialize(), "");
  return adopt(sendPost(destination.getIp().c_str(), destination.getPort(), target.c_str(), ""));
}

PostResult TransportHttp::exchange(const UTILS::REQUEST::Request& request, const NODE::Node& destination,
                                  std::chrono::steady_clock::time_point deadline, int stopFd) {
  // The time a request may take at the peer ("budget_ms", counted there
  // from its arrival) is what is left when it leaves: a connection that
  // took long to open must not leave the peer time its sender no longer
  // waits for.
  const auto made = std::chrono::steady_clock::now();
  auto target = [this, &request, made] {
    const auto text = request.findArg("budget_ms");
    const std::optional<int64_t> budget = text ? NIMBRET::UTILS::read_decimal(*text, 9) : std::nullopt;
    if (!budget) return signedTarget(request.serialize(), "");
    const long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made).count());
    UTILS::REQUEST::Request wire = request;
    wire.setArg("budget_ms", std::to_string(std::max(0L, static_cast<long>(*budget) - elapsed)));
    return signedTarget(wire.serialize(), "");
  };
  const PROTOCOLS::CHORD::PeerEndpoint* endpoint = PROTOCOLS::CHORD::endpoint_for_code(request.getCode());
  return kept.post(destination.getIp(), destination.getPort(), target, "", deadline, stopFd,
                   endpoint != nullptr ? endpoint->maxReply : kMaxPeerReply);
}

void TransportHttp::refuseNew() {
  if (ctx != nullptr) mg_refuse_new(ctx);
}

std::string TransportHttp::connectToTracker(const std::string&, int, const NODE::Node*) {
  auto options = NIMBRET::UTILS::parse_config("settings.conf");
  return sendTrackerRequest(options["tracker_addr"], std::atoi(options["tracker_port"].c_str()),
                            options["tracker_path"]);
}

std::string TransportHttp::sendTrackerRequest(const std::string& host, int trackerPort,
                                              const std::string& path) {
  std::cout << host << std::endl;
  std::cout << path << std::endl;
  return adopt(http_get(host.c_str(), trackerPort, path.c_str())).value_or(std::string());
}

}  // namespace HTTP
}  // namespace TRANSPORT
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
