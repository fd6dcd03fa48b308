#include "nimbret/dht/utils/mongoose_http_server/callbacks/ChordCallbacks.h"

#include <chrono>
#include <cstring>

#include "nimbret/dht/core/protocols/ProtocolSingleton.h"
#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/Maintenance.h"
#include "nimbret/dht/core/protocols/chord/NodeReport.h"
#include "nimbret/dht/core/protocols/chord/PeerEndpoints.h"
#include "nimbret/dht/utils/mongoose_http_server/callbacks/Callbacks.h"

namespace {

using NIMBRET::DHT::CORE::PROTOCOLS::ProtocolSingleton;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::Budget;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::ChordNode;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::PeerAnswer;
using NIMBRET::DHT::UTILS::REQUEST::Request;
namespace CHORD = NIMBRET::DHT::CORE::PROTOCOLS::CHORD;

// The node; a request that comes while it is still being built waits for it
// rather than getting an empty answer (which reads as an empty value).
ChordNode* chord_node() {
  constexpr std::chrono::seconds kStartupWait{2};
  return ProtocolSingleton::getInstance()->waitForChordNode(kStartupWait);
}

// Reads the request's arguments and lets the node answer it as `code`
// within the budget the request carries ("ttl", "budget_ms"), or a fresh
// one. `wait`: whether to wait for a node still being built.
void answer_peer(mg_connection* conn, const mg_request_info* info, int code, bool wait = true) {
  ChordNode* node = wait ? chord_node() : ProtocolSingleton::getInstance()->getChordNode();
  if (node == nullptr) return;
  Request request(node->getIdentifier(), code);
  for (const std::string& name : CHORD::peer_argument_names()) {
    if (auto value = request_var(conn, name.c_str())) request.addArg(name, *value);
  }
  // A request that sat in this host's queue (the node was stopped or busy)
  // has used that time of its budget.
  const Budget budget = Budget::fromPeer(request.findArg("ttl"), request.findArg("budget_ms"),
                                         std::chrono::milliseconds(info != nullptr ? std::max(info->waited_ms, 0) : 0));
  PeerAnswer answer = node->serve(request, budget);
  if (answer) write_reply(conn, *answer);
}

}  // namespace

// Answered at once: nothing while no node is registered.
void call_chord_getpred(mg_connection* conn, const mg_request_info* info, void*) { answer_peer(conn, info, CHORD::GETPRED, false); }
void call_chord_findsucc(mg_connection* conn, const mg_request_info* info, void*) { answer_peer(conn, info, CHORD::FINDSUCC); }
void call_chord_notif(mg_connection* conn, const mg_request_info* info, void*) { answer_peer(conn, info, CHORD::NOTIF); }
void call_chord_join(mg_connection*, const mg_request_info*, void*) {}
void call_chord_put(mg_connection* conn, const mg_request_info* info, void*) { answer_peer(conn, info, CHORD::PUT); }
void call_chord_get(mg_connection* conn, const mg_request_info* info, void*) { answer_peer(conn, info, CHORD::GET); }
void call_chord_removekey(mg_connection* conn, const mg_request_info* info, void*) { answer_peer(conn, info, CHORD::REMOVEKEY); }
void call_chord_setsucc(mg_connection* conn, const mg_request_info* info, void*) { answer_peer(conn, info, CHORD::SETSUCC); }
void call_chord_setpred(mg_connection* conn, const mg_request_info* info, void*) { answer_peer(conn, info, CHORD::SETPRED); }

void call_chord_hash(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  ChordNode* node = chord_node();
  if (key && node != nullptr) write_reply(conn, node->getHexSHA1(*key));
}

void call_chord_shutdown(mg_connection*, const mg_request_info*, void*) {}

void call_chord_endpoint(mg_connection* conn, const mg_request_info* info, void*) {
  if (const CHORD::PeerEndpoint* endpoint = CHORD::endpoint_for_path(info->uri)) answer_peer(conn, info, endpoint->code);
}

void call_stats(mg_connection* conn, const mg_request_info*, void*) {
  ChordNode* node = chord_node();
  if (node == nullptr) return;
  write_response(conn, "200 OK", "application/json", CHORD::NodeReport(*node).json() + "\n");
}

void observe_request(const char* path, void*) {
  ChordNode* node = ProtocolSingleton::getInstance()->getChordNode();
  if (node == nullptr || (path != nullptr && CHORD::endpoint_for_path(path) != nullptr)) return;
  node->nodeCounters().countOtherRequest(path);
}

// 200 while the process serves at all.
void call_health(mg_connection* conn, const mg_request_info* info, void*) {
  write_response(conn, "200 OK", "text/plain; charset=utf-8", "ok\n", std::strcmp(info->request_method, "HEAD") == 0);
}

// 200 when the node is ready as a member of its ring, else 503 and why.
void call_ready(mg_connection* conn, const mg_request_info* info, void*) {
  ChordNode* node = ProtocolSingleton::getInstance()->getChordNode();
  const std::string why = node == nullptr ? "starting" : node->maintenance().readiness();
  const bool head = std::strcmp(info->request_method, "HEAD") == 0;
  if (why.empty()) {
    write_response(conn, "200 OK", "text/plain; charset=utf-8", "ready\n", head);
  } else {
    write_response(conn, "503 Service Unavailable", "text/plain; charset=utf-8", "not ready: " + why + "\n", head);
  }
}

void call_metrics(mg_connection* conn, const mg_request_info*, void*) {
  ChordNode* node = chord_node();
  if (node == nullptr) return;
  write_response(conn, "200 OK", "text/plain; version=0.0.4; charset=utf-8", CHORD::NodeReport(*node).metrics());
}
