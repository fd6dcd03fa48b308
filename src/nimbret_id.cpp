// nimbret-id: prints the ring identifier a node would take for an address
// and one or more ports, so an operator can pick a port whose identifier is
// free before starting a node. Two nodes with one identifier cannot share a
// ring (the second refuses to join).
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/NodeReport.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "nimbret/utils/utils.h"

namespace {


const char kUsage[] =
    "Usage: nimbret-id ADDRESS PORT [PORT...]\n"
    "Prints the ring identifier (0 to 512) of a node started with -a ADDRESS -p PORT.\n"
    "       nimbret-id --help | --version\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "nimbret-id " << NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeReport::version() << "\n";
    return 0;
  }
  if (argc < 3) return usage();
  const std::string address = argv[1];
  std::map<unsigned, std::vector<long>> byId;
  for (int i = 2; i < argc; ++i) {
    long port = NIMBRET::UTILS::read_port(argv[i]);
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
