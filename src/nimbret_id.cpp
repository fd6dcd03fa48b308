// nimbret-id: prints the ring identifier a node would take for an address
// and one or more ports, so an operator can pick a port whose identifier is
// free before starting a node. Two nodes with one identifier cannot share a
// ring (the second refuses to join).
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "nimbret/dht/utils/crypto/sha1.h"

namespace {

constexpr long kMaxPort = 65535;

int usage() {
  std::cerr << "Usage: nimbret-id ADDRESS PORT [PORT...]\n"
               "Prints the ring identifier (0 to 512) of a node started with -a ADDRESS -p PORT.\n";
  return 2;
}

// A port as the node's options would give it, or -1 when it is not one.
long read_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  long port = std::strtol(text.c_str(), nullptr, 10);
  return port >= 1 && port <= kMaxPort ? port : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string address = argv[1];
  std::map<unsigned, std::vector<long>> byId;
  for (int i = 2; i < argc; ++i) {
    long port = read_port(argv[i]);
    if (port < 0) {
      std::cerr << "nimbret-id: not a port: " << argv[i] << "\n";
      return usage();
    }
    // The node hashes its address text followed by its port in decimal.
    unsigned id = getIntSHA1(address + std::to_string(port));
    std::cout << address << ":" << port << " " << id << "\n";
    byId[id].push_back(port);
  }
  for (const auto& [id, ports] : byId) {
    if (ports.size() < 2) continue;
    std::cout << "ports";
    for (long p : ports) std::cout << " " << p;
    std::cout << " have the same identifier " << id << ": only one of them can be in a ring\n";
  }
  return 0;
}
