/*
 * Support code for the embedded web server's handlers: small helpers read request variables and
 * bodies, write raw replies or full HTTP responses, and give the caller's IPv4 address as text.
 * The handlers build on them: a numbered peer request read from a comma-separated body, and ping
 * and pong exchanges that answer the caller and then post back to its port 8080, each post bounded
 * to two seconds.
 */
#include "nimbret/dht/utils/mongoose_http_server/callbacks/Callbacks.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "nimbret/dht/core/protocols/ProtocolSingleton.h"
#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/transport/http/HttpOperations.h"

namespace {

// The ping and pong go back to this port of the asking host.
constexpr int kDiagnosticPort = 8080;

// The length is used rather than a terminator, so a body with NUL bytes is kept whole; no data or
// a non-positive length gives an empty string.
std::string body_of(const mg_request_info* info) {
  if (info->post_data == nullptr || info->post_data_len <= 0) return std::string();
  return std::string(info->post_data, static_cast<std::size_t>(info->post_data_len));
}

// Posts and drops the reply. Bounded like a peer request: the host may be
// this very node, whose answer needs one of the threads waiting here.
void post_and_forget(const char* host, const char* page, const std::string& body) {
  constexpr std::chrono::seconds kPostLimit{2};
  post_before(host, kDiagnosticPort, page, body, std::chrono::steady_clock::now() + kPostLimit);
}

}  // namespace

std::optional<std::string> request_var(const mg_connection* conn, const char* name) {
  int len = 0;
  char* value = mg_get_var_n(conn, name, &len);
  if (value == nullptr) return std::nullopt;
  // Every decoded byte, a NUL included: the caller decides what such a value means.
  std::string text(value, static_cast<std::size_t>(len));
  mg_free(value);
  return text;
}

// An empty text writes nothing, so a handler with no answer leaves the connection without a reply.
void write_reply(mg_connection* conn, const std::string& text) {
  if (!text.empty()) mg_write(conn, text.data(), static_cast<int>(text.size()));
}

// Content-Length always gives the body's size, even when headOnly leaves the body out, so HEAD
// gets the same head as GET; each extra header must end in "\r\n".
void write_response(mg_connection* conn, const std::string& status, const std::string& type,
                    const std::string& body, bool headOnly, const std::string& extraHeaders) {
  const std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\nCache-Control: no-store\r\n" + extraHeaders + "\r\n";
  write_reply(conn, headOnly ? head : head + body);
}

const char* returnIP(const mg_connection* /*conn*/, const mg_request_info* info) {
  // The buffer belongs to the thread, so the returned pointer stays valid only until the next call
  // on the same thread; callers copy it at once.
  thread_local char text[INET_ADDRSTRLEN];
  in_addr address;
  // The remote address is kept in host order here and turned back into network order for
  // inet_ntop; on failure the text is empty.
  address.s_addr = htonl(static_cast<uint32_t>(info->remote_ip));
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) text[0] = '\0';
  return text;
}

// Splits on commas and drops empty pieces, then reads the last piece as the code: "GETPRED,0"
// gives 0, "a,,3" gives 3, and "5" or "" give -1 because fewer than two pieces remain.
int getPostMessage(const std::string& message) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  // The <= bound lets a trailing comma end the loop: for "a," the final piece is empty and is
  // dropped.
  while (start <= message.size()) {
    std::string::size_type comma = message.find(',', start);
    std::string piece = message.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::cout << "Post message: " << (pieces.empty() ? std::string() : pieces.front()) << std::endl;
  if (pieces.size() < 2) return -1;
  return std::atoi(pieces.back().c_str());
}

void call_request_handler(mg_connection* conn, const mg_request_info* info, void*) {
  using NIMBRET::DHT::CORE::PROTOCOLS::ProtocolSingleton;
  // Only code 0 fills the reply; every other code is just logged, and its empty reply sends
  // nothing back.
  int code = getPostMessage(body_of(info));
  std::string reply;
  const char* line;
  switch (code) {
    case 0: {
      line = "** GETPRED **";
      auto* node = ProtocolSingleton::getInstance()->getChordNode();
      if (node != nullptr) reply = node->getPredecessor()->toString();
      break;
    }
    case 1: line = "** FINDSUCC **"; break;
    case 2: line = "** NOTIF **"; break;
    case 3: line = "** JOIN **"; break;
    case 4: line = "** PUT **"; break;
    case 5: line = "** GET **"; break;
    case 7: line = "** SETSUCC **"; break;
    case 8: line = "** SETPRED **"; break;
    default: line = "** UNHANDLED PEER REQUEST! **"; break;
  }
  std::cout << "\n**HANDLING PEER REQUEST**\n" << line << std::endl;
  write_reply(conn, reply);
}

void call_ping(mg_connection* conn, const mg_request_info* info, void*) {
  const std::string client = returnIP(conn, info);
  write_reply(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body><p>Been \"PING\" sending \"PONG\" to  " +
                        client + "</body></html>");
  std::cout << "Been PING...sending PONG..." << std::endl;
  // The page is written before the post, so the caller has its answer even if the pong cannot be
  // delivered.
  post_and_forget(client.c_str(), "/pong", body_of(info));
}

void call_pong(mg_connection* conn, const mg_request_info* info, void*) {
  const std::string client = returnIP(conn, info);
  write_reply(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body><p>\"PONG\" sent from " +
                        client + "<br>Message:  " + body_of(info) + "</body></html>");
  std::cout << "...PONG..." << std::endl;
  post_and_forget(client.c_str(), "/test", "PONG!!!");
}

void show_secret(mg_connection* conn, const mg_request_info* info, void*) {
  write_reply(conn, std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body><p>PING</body></html><br>You are ") +
                        returnIP(conn, info));
}

void call_tracker_handler(mg_connection*, const mg_request_info*, void*) {}
