#include "nimbret/dht/utils/mongoose_http_server/callbacks/ChordCallbacks.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "nimbret/dht/core/protocols/ProtocolSingleton.h"
#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/utils/mongoose_http_server/callbacks/Callbacks.h"
#include "nimbret/utils/Reports.h"

namespace {

using NIMBRET::DHT::CORE::NODE::Node;
using NIMBRET::DHT::CORE::PROTOCOLS::ProtocolSingleton;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::Budget;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::ChordNode;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodePtr;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::framedFailure;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::kFramedAbsent;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::kFramedDone;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::kFramedValue;

// The node; a request that comes while it is still being built waits for it
// rather than getting an empty answer (which reads as an empty value).
ChordNode* chord_node() {
  constexpr std::chrono::seconds kStartupWait{2};
  return ProtocolSingleton::getInstance()->waitForChordNode(kStartupWait);
}

// What is left of the sender's budget, or a fresh one.
Budget budget_of(const mg_connection* conn) {
  return Budget::fromPeer(request_var(conn, "ttl"), request_var(conn, "budget_ms"));
}

bool back_step(const mg_connection* conn) { return request_var(conn, "back").value_or("") == "1"; }

// The version of a pair another node hands on: a decimal count of
// nanoseconds; anything else counts as none (a new write).
std::optional<NIMBRET::DHT::CORE::STORE::Version> version_of(const mg_connection* conn) {
  auto text = request_var(conn, "version");
  if (!text || text->empty() || text->size() > 19 || text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  const long long v = std::strtoll(text->c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

// A ring identifier: 1 to 3 decimal digits, at most 512. Anything else
// names no node, and looking it up would only send the request around.
std::optional<int> identifier_of(const std::string& text, int max) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int id = std::atoi(text.c_str());
  if (id > max) return std::nullopt;
  return id;
}

// A node text that may enter the ring state, or null.
NodePtr peer_from(ChordNode* node, const std::optional<std::string>& text) {
  if (!text) return nullptr;
  NodePtr n = node->readPeer(*text);
  return n && node->acceptable(n) ? n : nullptr;
}

void report_failure(const char* operation, const std::string& key, const std::string& problem) {
  NIMBRET::UTILS::report_problem(problem, std::string(operation) + " of " + key + " failed: " + problem);
}

}  // namespace

void call_chord_getpred(mg_connection* conn, const mg_request_info*, void*) {
  // Answered at once: empty while no node is registered.
  if (ChordNode* node = ProtocolSingleton::getInstance()->getChordNode()) {
    write_reply(conn, node->getPredecessor()->toString());
  }
}

void call_chord_findsucc(mg_connection* conn, const mg_request_info*, void*) {
  auto text = request_var(conn, "id");
  ChordNode* node = chord_node();
  if (!text || node == nullptr) return;
  std::optional<int> id = identifier_of(*text, 1 << node->getSpacesize());
  if (!id) return;
  NodePtr found = node->findSuccessor(*id, budget_of(conn));
  if (found) write_reply(conn, found->toString());
}

void call_chord_notif(mg_connection* conn, const mg_request_info*, void*) {
  auto text = request_var(conn, "node");
  ChordNode* node = chord_node();
  if (node == nullptr) return;
  if (NodePtr n = peer_from(node, text)) node->notify(n);
}

void call_chord_join(mg_connection*, const mg_request_info*, void*) {}

void call_chord_put(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  auto value = request_var(conn, "value");
  ChordNode* node = chord_node();
  if (!key || !value || node == nullptr) return;
  auto outcome = node->putValue(*key, *value, budget_of(conn), back_step(conn), version_of(conn));
  if (outcome.done) return;
  report_failure("put", *key, outcome.problem);
  write_reply(conn, NIMBRET::DHT::CORE::PROTOCOLS::CHORD::kErrorReplyPrefix + outcome.problem);
}

void call_chord_get(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  ChordNode* node = chord_node();
  if (!key || node == nullptr) return;
  auto outcome = node->getValue(*key, budget_of(conn), back_step(conn));
  if (!outcome.problem.empty()) report_failure("get", *key, outcome.problem);
  write_reply(conn, outcome.value.value_or("null"));
}

void call_chord_removekey(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  ChordNode* node = chord_node();
  if (!key || node == nullptr) return;
  auto outcome = node->removeValue(*key, budget_of(conn), back_step(conn));
  if (outcome.done) return;
  if (!outcome.reported) report_failure("remove", *key, outcome.problem);
  write_reply(conn, NIMBRET::DHT::CORE::PROTOCOLS::CHORD::kErrorReplyPrefix + outcome.problem);
}

void call_chord_setsucc(mg_connection* conn, const mg_request_info*, void*) {
  ChordNode* node = chord_node();
  if (node == nullptr) return;
  if (NodePtr n = peer_from(node, request_var(conn, "successor"))) node->setSuccessor(n);
}

void call_chord_setpred(mg_connection* conn, const mg_request_info*, void*) {
  ChordNode* node = chord_node();
  if (node == nullptr) return;
  if (NodePtr n = peer_from(node, request_var(conn, "predecessor"))) node->setPredecessor(n);
}

void call_chord_hash(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  ChordNode* node = chord_node();
  if (key && node != nullptr) write_reply(conn, node->getHexSHA1(*key));
}

void call_chord_shutdown(mg_connection*, const mg_request_info*, void*) {}

void call_chord_getlocal(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  ChordNode* node = chord_node();
  if (!key || node == nullptr) return;
  auto value = node->localValue(*key);
  write_reply(conn, value ? kFramedValue + *value : std::string(1, kFramedAbsent));
}

void call_chord_fetch(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  ChordNode* node = chord_node();
  if (!key || node == nullptr) return;
  auto outcome = node->getValue(*key, budget_of(conn), back_step(conn));
  if (!outcome.problem.empty()) {
    write_reply(conn, framedFailure(outcome.problem));
  } else {
    write_reply(conn, outcome.value ? kFramedValue + *outcome.value : std::string(1, kFramedAbsent));
  }
}

void call_chord_store(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  auto value = request_var(conn, "value");
  ChordNode* node = chord_node();
  if (!key || !value || node == nullptr) return;
  auto outcome = node->putValue(*key, *value, budget_of(conn), back_step(conn), version_of(conn));
  write_reply(conn, outcome.done ? std::string(1, kFramedDone) : framedFailure(outcome.problem));
}

void call_chord_erase(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  ChordNode* node = chord_node();
  if (!key || node == nullptr) return;
  auto outcome = node->removeValue(*key, budget_of(conn), back_step(conn));
  write_reply(conn, outcome.done ? std::string(1, kFramedDone) : framedFailure(outcome.problem));
}
