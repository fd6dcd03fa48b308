// The page of GET /ring: the ring as this node sees it right now.
//
// walk() follows successors from this node, asking each node for the
// successor of its own identifier plus one and for its figures (/stats, or
// /getpred for a node of the original protocol), until it is back here, has
// met 513 nodes, or its time is up. A node that does not answer is listed
// as such and the walk goes on from the next node this node knows. No lock
// of the node is held while a peer is asked.
//
// The walk then checks what it found: the identifiers must rise once round
// the circle (successors that skip back go round it more than once), and
// each node's predecessor must be the node before it. Every break is listed
// with the nodes involved, and drawn in red.
//
// render() writes a self-contained HTML page (inline style and script, no
// other resource) that draws the ring, the nodes and this node's fingers
// with SVG from the walk's data, embedded as JSON. Every text a peer sent
// (node texts, names) is escaped for the place it goes to.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGPAGE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGPAGE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class RingPage {
 public:
  // How long one walk may take, peers' answers included.
  static constexpr std::chrono::milliseconds kWalkLimit{2000};
  // Longest wait on one node (its successor, then its figures): a live node
  // answers in milliseconds, and a silent one must leave time to go on.
  static constexpr std::chrono::milliseconds kPeerWait{1000};
  // The page refreshes itself this often (seconds).
  static constexpr int kRefreshSeconds = 5;
  // A peer's name is cut to this many bytes.
  static constexpr std::size_t kMaxNameBytes = 64;
  // Nodes this one gave up on within this long are shown as dropped out.
  static constexpr std::chrono::minutes kDroppedShownFor{10};

  // A node the walk reached.
  struct Member {
    std::string text;  // "ID@ADDRESS:PORT", as read by readPeer
    uint32_t id = 0;
    std::string address;
    int port = 0;
    bool answered = false;         // it named its successor
    std::string problem;           // why not, when it did not answer
    std::string name;              // its overlay name from /stats; empty when unknown
    std::optional<uint64_t> pairs;  // from /stats; unknown when absent
    std::optional<uint64_t> copies;  // copies it keeps, from /stats; unknown when absent
    std::optional<uint64_t> underReplicated;  // its pairs with fewer copies than wanted, from /stats
    std::string version;             // from /stats; empty when unknown
    std::optional<std::string> predecessor;  // the node text it names; unknown when absent
  };

  // A node this one gave up on lately that the walk did not reach.
  struct Dropped {
    std::string text;
    uint32_t id = 0;
    long secondsAgo = 0;  // since it was given up on
  };

  // Something the walk found wrong with the ring.
  struct Break {
    std::string what;                // one sentence
    std::vector<std::string> nodes;  // the node texts involved
  };

  // One entry of this node's finger table.
  struct Finger {
    int index = 0;
    uint32_t target = 0;  // the identifier the finger aims at
    std::string text;
    uint32_t id = 0;
  };

  // What one walk found.
  struct View {
    std::string self;  // this node's text
    uint32_t selfId = 0;
    std::vector<Member> members;  // in walk order, this node first
    std::vector<Dropped> dropped;  // newest first
    std::vector<Finger> fingers;
    bool closed = false;  // the walk came back to this node
    std::string end;      // why the walk ended
    std::chrono::milliseconds took{0};

    std::vector<Break> breaks;

    std::size_t answered() const;
    // Back here, every node answered, and no break.
    bool consistent() const { return closed && breaks.empty() && answered() == members.size(); }
  };

  explicit RingPage(ChordNode& node) : node_(node) {}

  // Walks the ring within `limit`.
  View walk(std::chrono::milliseconds limit = kWalkLimit) const;

  // The whole HTML document of a view.
  static std::string render(const View& view);
  // Fills view.breaks from its members: identifiers that do not rise once
  // round the circle, and predecessors that are not the node before.
  static void findBreaks(View& view);

  // `json` with '<', '>' and '&' written as \u003c, \u003e, \u0026, so it
  // can stand inside a <script> element and never end it. Only valid for
  // JSON text, where these characters occur inside strings alone.
  static std::string scriptSafe(const std::string& json);
  // The view's data as one JSON object (before scriptSafe).
  static std::string dataJson(const View& view);

  // The first number value of `field` in a /stats JSON body, or nothing.
  static std::optional<uint64_t> numberField(const std::string& body, const std::string& field);
  // The first string value of `field` in a /stats JSON body, decoded and
  // cut to `maxBytes`, or nothing.
  static std::optional<std::string> stringField(const std::string& body, const std::string& field,
                                                std::size_t maxBytes);

 private:
  // Asks `member`'s node for its figures and its predecessor; leaves them
  // unknown when it does not say by `deadline`.
  void readStats(Member& member, std::chrono::steady_clock::time_point deadline) const;
  // The nearest node after `from` (going round, not past this node) that
  // this node knows and the walk has not reached yet; null when none.
  NodePtr nextKnown(uint32_t from, const std::vector<Member>& reached) const;

  ChordNode& node_;
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_RINGPAGE_H
