// Descriptor of one peer: address text, port and ring identifier. Peers
// pass descriptors to each other in the text form "nid@ip:port".
#ifndef NIMBRET_DHT_CORE_NODE_NODE_H
#define NIMBRET_DHT_CORE_NODE_NODE_H

#include <cstdint>
#include <string>
#include <vector>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace NODE {

class Node {
 public:
  Node(std::string inIp, uint32_t inId, uint32_t inPort);
  // A peer whose identifier is not known yet (identifier 0).
  Node(std::string inIp, uint32_t inPort);
  // Reads the text form without validation: "nid@ip:port", numbers read
  // like atoi. Malformed text yields whatever the reading rule gives.
  explicit Node(const std::string& inData);

  // Same identifier, port and address; the identifier text takes no part.
  bool equals(const Node* aNode) const;
  std::string toString() const;

  uint32_t getId() const { return nid; }
  uint32_t getNid() const { return nid; }
  std::string getIdString() const { return nidS; }
  std::string getIp() const { return ip; }
  int32_t getPort() const { return port; }

  // The numeric setters keep the identifier text in step.
  void setId(uint32_t id);
  void setNid(uint32_t id) { setId(id); }
  void setIdString(const std::string& text);
  void setIp(const std::string& inIp) { ip = inIp; }
  void setPort(int32_t inPort) { port = inPort; }

  // Splits `text` at any of `delimiters`, dropping empty pieces.
  static std::vector<std::string> tokenize(const std::string& text, const std::string& delimiters);

 private:
  std::string ip;
  uint32_t nid;
  std::string nidS;
  int32_t port;
};

}  // namespace NODE
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_NODE_NODE_H
