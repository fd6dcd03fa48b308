/*
 * Holds one peer's address, numeric identifier, identifier text and port. It is built either from
 * its parts or by parsing the text form "id@ip:port", and toString writes that same form back.
 * setId and setIdString change the number and the text together, so the two agree when set through
 * them.
 */
#include "nimbret/dht/core/node/Node.h"

#include <cstdlib>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace NODE {

namespace {

// The C atoi of glibc: strtol cut to int, 0 without leading digits. Huge
// numbers saturate in strtol and are then truncated, never undefined.
int read_int(const std::string& text) {
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

// The text form goes through int32_t, so an identifier above 2147483647 is written negative, e.g.
// 4294967295 becomes "-1".
Node::Node(std::string inIp, uint32_t inId, uint32_t inPort)
    : ip(std::move(inIp)), nid(inId), nidS(std::to_string(static_cast<int32_t>(inId))),
      port(static_cast<int32_t>(inPort)) {}

Node::Node(std::string inIp, uint32_t inPort) : Node(std::move(inIp), 0, inPort) {}

Node::Node(const std::string& inData) {
  const auto npos = std::string::npos;
  std::string::size_type at = inData.find('@');
  std::string::size_type ddot = inData.find(':');

  nidS = at == npos ? inData : inData.substr(0, at);
  std::string::size_type ipStart = at == npos ? 0 : at + 1;
  // A ':' before the '@' does not end the ip; the ip then runs to the end of the text.
  bool colonEndsIp = ddot != npos && (at == npos || ddot > at);
  ip = colonEndsIp ? inData.substr(ipStart, ddot - ipStart) : inData.substr(ipStart);
  std::string portText = ddot == npos ? inData : inData.substr(ddot + 1);

  nid = static_cast<uint32_t>(read_int(nidS));
  port = read_int(portText);
}

// The id text is not compared, only the number, port and ip; a null argument gives false.
bool Node::equals(const Node* aNode) const {
  return aNode != nullptr && aNode->nid == nid && aNode->port == port && aNode->ip == ip;
}

std::string Node::toString() const { return nidS + "@" + ip + ":" + std::to_string(port); }

void Node::setId(uint32_t id) {
  nid = id;
  nidS = std::to_string(static_cast<int32_t>(id));
}

void Node::setIdString(const std::string& text) {
  nidS = text;
  nid = static_cast<uint32_t>(read_int(text));
}

// Runs of delimiters separate tokens, and the ends are trimmed, so no token is empty: "a,,b,"
// split on "," gives {"a","b"}.
std::vector<std::string> Node::tokenize(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> tokens;
  std::string::size_type start = text.find_first_not_of(delimiters);
  while (start != std::string::npos) {
    std::string::size_type end = text.find_first_of(delimiters, start);
    tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = text.find_first_not_of(delimiters, end);
  }
  return tokens;
}

}  // namespace NODE
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
