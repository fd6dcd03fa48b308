// A ring of real node processes on 127.0.0.1 and what tests ask of it.
#ifndef NIMBRET_TESTS_SUPPORT_RING_H
#define NIMBRET_TESTS_SUPPORT_RING_H

#include <memory>
#include <string>
#include <vector>

#include "support/node_process.h"

namespace nimbret_test {

using Ring = std::vector<std::unique_ptr<NodeProcess>>;

// Starts a node on each port; every node after the first joins through it.
Ring start_ring(const std::vector<int>& ports);

// The node expected to hold identifier `h` in a ring of these identifiers.
unsigned owner_of(std::vector<unsigned> ids, unsigned h);
std::vector<unsigned> ids_of(const Ring& ring);

// Every running node's successor and predecessor are its running
// neighbours on the ring (ids_of names the running nodes).
bool ring_is_correct(const Ring& ring);
// One line per node: its identifier, predecessor and successor.
std::string status_of(const Ring& ring);

std::string key_name(int i);

}  // namespace nimbret_test

#endif  // NIMBRET_TESTS_SUPPORT_RING_H
