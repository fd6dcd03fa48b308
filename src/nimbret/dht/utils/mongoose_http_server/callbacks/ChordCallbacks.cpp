#include "nimbret/dht/utils/mongoose_http_server/callbacks/ChordCallbacks.h"

#include <cstdlib>
#include <memory>

#include "nimbret/dht/core/protocols/ProtocolSingleton.h"
#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/utils/mongoose_http_server/callbacks/Callbacks.h"

namespace {

using NIMBRET::DHT::CORE::NODE::Node;
using NIMBRET::DHT::CORE::PROTOCOLS::ProtocolSingleton;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::ChordNode;

ChordNode* chord_node() { return ProtocolSingleton::getInstance()->getChordNode(); }

std::shared_ptr<Node> node_from(const std::string& text) { return std::make_shared<Node>(text); }

}  // namespace

void call_chord_getpred(mg_connection* conn, const mg_request_info*, void*) {
  if (ChordNode* node = chord_node()) write_reply(conn, node->getPredecessor()->toString());
}

void call_chord_findsucc(mg_connection* conn, const mg_request_info*, void*) {
  auto id = request_var(conn, "id");
  ChordNode* node = chord_node();
  if (!id || node == nullptr) return;
  write_reply(conn, node->findSuccessor(std::atoi(id->c_str()))->toString());
}

void call_chord_notif(mg_connection* conn, const mg_request_info*, void*) {
  auto text = request_var(conn, "node");
  ChordNode* node = chord_node();
  if (text && node != nullptr) node->notify(node_from(*text));
}

void call_chord_join(mg_connection*, const mg_request_info*, void*) {}

void call_chord_put(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  auto value = request_var(conn, "value");
  ChordNode* node = chord_node();
  if (key && value && node != nullptr) node->put(*key, *value);
}

void call_chord_get(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  ChordNode* node = chord_node();
  if (key && node != nullptr) write_reply(conn, node->get(*key));
}

void call_chord_removekey(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  ChordNode* node = chord_node();
  if (key && node != nullptr) node->removekey(*key);
}

void call_chord_setsucc(mg_connection* conn, const mg_request_info*, void*) {
  auto text = request_var(conn, "successor");
  ChordNode* node = chord_node();
  if (text && node != nullptr) node->setSuccessor(node_from(*text));
}

void call_chord_setpred(mg_connection* conn, const mg_request_info*, void*) {
  auto text = request_var(conn, "predecessor");
  ChordNode* node = chord_node();
  if (text && node != nullptr) node->setPredecessor(node_from(*text));
}

void call_chord_hash(mg_connection* conn, const mg_request_info*, void*) {
  auto key = request_var(conn, "key");
  ChordNode* node = chord_node();
  if (key && node != nullptr) write_reply(conn, node->getHexSHA1(*key));
}

void call_chord_shutdown(mg_connection*, const mg_request_info*, void*) {}
