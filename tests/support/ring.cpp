/*
 * Starts a ring of node processes and checks each running node's links against the sorted list of
 * running identifiers.
 */
#include "support/ring.h"

#include <algorithm>

namespace nimbret_test {

Ring start_ring(const std::vector<int>& ports) {
  Ring ring;
  // The first node is given 0 as the port to join; every later one joins through the first port.
  for (int port : ports) ring.push_back(std::make_unique<NodeProcess>(port, ring.empty() ? 0 : ports.front()));
  return ring;
}

unsigned owner_of(std::vector<unsigned> ids, unsigned h) {
  std::sort(ids.begin(), ids.end());
  for (unsigned id : ids) {
    // The owner is the first identifier at or above h, wrapping to the smallest. With {10, 40,
    // 70}, 50 goes to 70 and 80 goes to 10.
    if (h <= id) return id;
  }
  return ids.front();
}

std::vector<unsigned> ids_of(const Ring& ring) {
  std::vector<unsigned> ids;
  for (const auto& n : ring) {
    if (n->running()) ids.push_back(n->id());
  }
  return ids;
}

bool ring_is_correct(const Ring& ring) {
  std::vector<unsigned> ids = ids_of(ring);
  std::sort(ids.begin(), ids.end());
  for (const auto& n : ring) {
    if (!n->running()) continue;
    auto at = std::find(ids.begin(), ids.end(), n->id()) - ids.begin();
    unsigned succ = ids[(static_cast<std::size_t>(at) + 1) % ids.size()];
    // Adding ids.size() before subtracting keeps index 0 from going negative, so node 10 in {10,
    // 40, 70} expects 70 as its predecessor.
    unsigned pred = ids[(static_cast<std::size_t>(at) + ids.size() - 1) % ids.size()];
    if (n->successorId() != succ || n->predecessorId() != pred) return false;
  }
  return true;
}

std::string status_of(const Ring& ring) {
  std::string s;
  for (const auto& n : ring) {
    s += std::to_string(n->id()) + ": pred " + std::to_string(n->predecessorId()) + " succ " +
         std::to_string(n->successorId()) + "\n";
  }
  return s;
}

std::string key_name(int i) { return "key" + std::to_string(i); }

}  // namespace nimbret_test
