/*
 * Builds a diagnostic HTML page of the ring as seen from this node. walk starts at this node and
 * repeatedly asks the current node for the successor of its identifier plus one, recording each
 * node as a Member; it also reads each node's figures, and when a node is silent it hops to the
 * nearest node known locally. findBreaks then checks the collected order and predecessors. render
 * turns the finished View into tables, plus a JSON data block that the embedded script reads to
 * draw the SVG circle, so walk must run before render.
 */
#include "nimbret/dht/core/protocols/chord/RingPage.h"

#include <algorithm>
#include <sstream>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/NodeReport.h"
#include "nimbret/dht/core/protocols/chord/RingArc.h"
#include "nimbret/dht/core/transport/http/HttpOperations.h"
#include "nimbret/dht/utils/mongoose_http_server/http_request.h"
#include "nimbret/utils/Json.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using Clock = std::chrono::steady_clock;
using NIMBRET::UTILS::json_string;
using UTILS::MONGOOSE::html_escape;
using UTILS::REQUEST::Request;

namespace {

// Linear scan by identifier. walk uses it to stop when a node comes round a second time and to
// leave out dropped nodes that are back. nextKnown uses it to skip nodes already walked.
bool reached(const std::vector<RingPage::Member>& members, uint32_t id) {
  return std::any_of(members.begin(), members.end(), [id](const RingPage::Member& m) { return m.id == id; });
}

// Copies only what the node text gives. The answered flag, the figures and the problem are filled
// in later by walk and readStats.
RingPage::Member member_of(const NodePtr& n) {
  RingPage::Member m;
  m.text = n->toString();
  m.id = n->getId();
  m.address = n->getIp();
  m.port = n->getPort();
  return m;
}

// Where `field`'s value starts in `body` (after `"field":` and blanks), or npos.
std::size_t value_at(const std::string& body, const std::string& field) {
  // The mark includes the quotes and the colon, so field "name" does not match a key such as
  // "names". For the body {"pairs": 12} and the field pairs, the result points at the '1'.
  const std::string mark = "\"" + field + "\":";
  std::size_t at = body.find(mark);
  if (at == std::string::npos) return at;
  at += mark.size();
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
  // Returns npos when only blanks follow the colon, so callers may read body[at] without another
  // bounds check, as stringField does.
  return at < body.size() ? at : std::string::npos;
}

// -1 marks a non-hex character, and stringField then rejects the whole string.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends code point `cp` in UTF-8; one below 0x100 as that byte, which is
// how json_string writes the bytes past ASCII.
void append_code_point(std::string& out, unsigned cp) {
  if (cp < 0x100) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two-byte form for 0x100 to 0x7ff. For 0x3a9, 0x3a9 >> 6 is 0xE, giving 0xCE, and 0x3a9 &
    // 0x3f is 0x29, giving 0xA9.
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    // Four hex digits reach at most 0xffff, and surrogates were already replaced, so three bytes
    // are always enough here.
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// "?" stands for a figure that could not be read: a silent node, a node without /stats, or a field
// missing from its reply.
std::string pairs_text(const std::optional<uint64_t>& pairs) { return pairs ? std::to_string(*pairs) : "?"; }

// The class names .self, .silent, .broken and .dropped match the kinds the script gives each dot
// and label. td gets a monospace font so identifiers line up.
constexpr char kStyle[] = R"css(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 2em; color: #222; background: #fafafa; }
h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.5em; }
.mono, td { font-family: ui-monospace, monospace; }
#layout { display: flex; flex-wrap: wrap; align-items: flex-start; gap: 1em 2em; }
#ring { flex: 1 1 440px; max-width: 720px; }
#tables { flex: 1 1 420px; min-width: 0; overflow-x: auto; }
#ring svg { width: 100%; height: auto; display: block; }
.track { fill: none; stroke: #bbb; stroke-width: 2; }
.tick { stroke: #999; } .ticklabel { fill: #888; font-size: 12px; text-anchor: middle; }
.finger { stroke: #3a7bd5; stroke-opacity: .55; stroke-width: 1.5; }
.breakline { stroke: #c0392b; stroke-width: 2.5; stroke-dasharray: 6 4; }
.leader { stroke: #aaa; stroke-width: 1; fill: none; }
.node { fill: #2e8b57; stroke: #fff; stroke-width: 2; }
.node.self { fill: #d2691e; }
.node.silent { fill: #fff; stroke: #c0392b; stroke-width: 3; }
.node.broken { fill: #c0392b; }
.node.dropped { fill: none; stroke: #888; stroke-width: 2; stroke-dasharray: 3 2; }
.label { fill: #222; }
.label.broken, .label.silent { fill: #c0392b; font-weight: bold; }
table { border-collapse: collapse; font-size: 13px; } th, td { padding: 2px 6px; border-bottom: 1px solid #ddd; text-align: left; }
.bad { color: #c0392b; }
)css";

// Draws the ring from the data block; every text goes in as a text node or
// an attribute value, never as markup. Labels stand along the radius, and
// where nodes crowd an arc they are spread apart (each with a line to its
// dot), so they stay readable with hundreds of nodes.
constexpr char kScript[] = R"js(
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("ring-data").textContent);
  var answered = data.nodes.filter(function (n) { return n.answered; });
  document.title = "nimbret ring: " + answered.length + " nodes";
  var svg = document.getElementById("ring-svg");
  var NS = svg.namespaceURI;
  var C = 460, R = 300, TWO_PI = 2 * Math.PI;
  var count = data.nodes.length;
  var font = count > 200 ? 9 : (count > 64 ? 11 : 13);
  var LR = R + 24;  // where labels begin
  function el(name, attrs, parent) {
    var e = document.createElementNS(NS, name);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, String(attrs[k])); });
    if (parent) parent.appendChild(e);
    return e;
  }
  function tip(parent, text) { el("title", {}, parent).textContent = text; }
  function angle(id) { return TWO_PI * id / data.size - Math.PI / 2; }
  function polar(a, radius) {
    return { x: (C + radius * Math.cos(a)).toFixed(1), y: (C + radius * Math.sin(a)).toFixed(1) };
  }
  function at(id, radius) { return polar(angle(id), radius); }
  function pairs(n) { return n.pairs === null ? "?" : String(n.pairs); }
  var broken = {};
  data.breaks.forEach(function (b) { b.nodes.forEach(function (t) { broken[t] = true; }); });

  el("circle", { "class": "track", cx: C, cy: C, r: R }, svg);
  for (var t = 0; t < data.size; t += 57) {
    var p1 = at(t, R - 8), p2 = at(t, R + 8), pl = at(t, R - 24);
    el("line", { "class": "tick", x1: p1.x, y1: p1.y, x2: p2.x, y2: p2.y }, svg);
    el("text", { "class": "ticklabel", x: pl.x, y: pl.y, dy: "0.35em" }, svg).textContent = String(t);
  }
  // One chord per node the fingers point at, naming every finger it serves.
  var from = at(data.selfId, R), chords = {};
  data.fingers.forEach(function (f) {
    if (f.id === data.selfId) return;
    if (!chords[f.node]) chords[f.node] = { id: f.id, lines: [f.node] };
    chords[f.node].lines.push("finger " + f.index + " (target " + f.target + ")");
  });
  Object.keys(chords).forEach(function (node) {
    var to = at(chords[node].id, R);
    var line = el("line", { "class": "finger", x1: from.x, y1: from.y, x2: to.x, y2: to.y }, svg);
    tip(line, chords[node].lines.join("\n"));
  });
  // Each break between two nodes, as a dashed red chord.
  var idOf = {};
  data.nodes.forEach(function (n) { idOf[n.node] = n.id; });
  data.breaks.forEach(function (b) {
    if (b.nodes.length < 2 || idOf[b.nodes[0]] === undefined || idOf[b.nodes[1]] === undefined) return;
    var a = at(idOf[b.nodes[0]], R), c = at(idOf[b.nodes[1]], R);
    tip(el("line", { "class": "breakline", x1: a.x, y1: a.y, x2: c.x, y2: c.y }, svg), b.what);
  });

  // Label angles: each node's own, pushed apart until neighbours are at
  // least `gap` apart (a line of text at the labels' radius).
  var order = data.nodes.map(function (n, i) { return { i: i, a: angle(n.id) }; });
  order.sort(function (x, y) { return x.a - y.a; });
  var gap = Math.min(TWO_PI / Math.max(count, 1), (font + 2) / LR);
  var spread = order.map(function (o) { return o.a; });
  for (var round = 0; round < 400 && count > 1; ++round) {
    var moved = false;
    for (var k = 0; k < count; ++k) {
      var nk = (k + 1) % count;
      var d = spread[nk] - spread[k] + (nk === 0 ? TWO_PI : 0);
      if (d < gap - 1e-9) {
        var push = (gap - d) / 2 + 1e-9;
        spread[k] -= push;
        spread[nk] += push;
        moved = true;
      }
    }
    if (!moved) break;
  }
  var labelAngle = [];
  order.forEach(function (o, k) { labelAngle[o.i] = spread[k]; });

  var dotRadius = count > 64 ? 5 : 8;
  data.nodes.forEach(function (n, i) {
    var own = angle(n.id), a = labelAngle[i];
    var p = polar(own, R), q = polar(own, R + dotRadius + 2), s = polar(a, LR - 4);
    el("polyline", { "class": "leader", points: q.x + "," + q.y + " " + s.x + "," + s.y }, svg);
    var kind = n.node === data.self ? "node self" : (!n.answered ? "node silent" : (broken[n.node] ? "node broken" : "node"));
    var dot = el("circle", { "class": kind, cx: p.x, cy: p.y, r: dotRadius, "data-node": n.node }, svg);
    var lines = [n.node];
    if (n.name !== "") lines.push("name: " + n.name);
    if (n.version !== "") lines.push("version: " + n.version);
    lines.push(n.answered ? "pairs: " + pairs(n) + ", copies: " + (n.copies === null ? "?" : String(n.copies))
                          : "did not answer: " + n.problem);
    if (n.answered && n.underReplicated) lines.push("pairs with too few copies: " + n.underReplicated);
    if (n.predecessor !== null) lines.push("predecessor: " + n.predecessor);
    tip(dot, lines.join("\n"));
    // Text along the radius, read from the circle outwards; on the left
    // half turned round so it is never upside down.
    var deg = a * 180 / Math.PI, left = Math.cos(a) < 0, l = polar(a, LR);
    var label = el("text", {
      "class": "label" + (!n.answered ? " silent" : (broken[n.node] ? " broken" : "")),
      x: l.x, y: l.y, dy: "0.35em", "font-size": font,
      "text-anchor": left ? "end" : "start",
      transform: "rotate(" + (left ? deg + 180 : deg).toFixed(2) + " " + l.x + " " + l.y + ")"
    }, svg);
    label.textContent = n.id + (n.answered ? " (" + pairs(n) + ")" : " (silent)");
  });
  // Nodes that dropped out lately: a dashed ring inside the circle where
  // each was, so a ring that repaired itself still shows what it lost.
  data.dropped.forEach(function (d) {
    var p = at(d.id, R - 16);
    var mark = el("circle", { "class": "node dropped", cx: p.x, cy: p.y, r: dotRadius, "data-node": d.node }, svg);
    tip(mark, d.node + "\nstopped answering " + d.secondsAgo + " s ago");
  });
})();
)js";

// A second sentence when nodes dropped out lately: a ring that repaired
// itself looks whole without it.
std::string dropped_line(const RingPage::View& view) {
  // Empty when nothing dropped out, so summary then appends nothing.
  if (view.dropped.empty()) return "";
  return "\n<p id=\"dropped-summary\" class=\"bad\">" + std::to_string(view.dropped.size()) +
         (view.dropped.size() == 1 ? " node" : " nodes") + " dropped out in the last " +
         std::to_string(RingPage::kDroppedShownFor.count()) + " minutes (listed below).</p>";
}

// The page's first sentence: whether the ring is consistent, and if not,
// what is wrong.
std::string summary(const RingPage::View& view) {
  std::ostringstream out;
  // Counted once here and reused in the inconsistent sentence.
  const std::size_t answered = view.answered();
  if (view.consistent()) {
    // Only the node count and the walk time are shown in this case. Breaks and the end reason
    // matter only when the ring is not consistent.
    out << "<p id=\"summary\">The ring is consistent: " << view.members.size()
        << (view.members.size() == 1 ? " node" : " nodes")
        << ", in order once round the circle, each the predecessor of the next. The walk took " << view.took.count()
        << " ms.</p>";
    return out.str() + dropped_line(view);
  }
  out << "<p id=\"summary\" class=\"bad\">The ring is not consistent: " << answered << " of the "
      << view.members.size() << " nodes the walk reached answered";
  // The break count is left out entirely when there are none, rather than printed as zero.
  if (!view.breaks.empty()) out << ", " << view.breaks.size() << (view.breaks.size() == 1 ? " break" : " breaks");
  // end can hold node texts taken from peers' replies, so it is escaped before it goes into
  // markup.
  out << "; the walk took " << view.took.count() << " ms and ended: " << html_escape(view.end) << ".</p>";
  return out.str() + dropped_line(view);
}

}  // namespace

// render compares this with members.size() to choose between "every node answered" and the list of
// silent nodes.
std::size_t RingPage::View::answered() const {
  return static_cast<std::size_t>(
      std::count_if(members.begin(), members.end(), [](const Member& m) { return m.answered; }));
}

// limit bounds the whole walk, not each question. Each node gets at most kPeerWait of it, and the
// figures read for a node share the same deadline.
RingPage::View RingPage::walk(std::chrono::milliseconds limit) const {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const NodePtr self = node_.getThisNode();

  View view;
  view.self = self->toString();
  view.selfId = self->getId();
  // Each finger is stored with its index, the identifier it aims at, and the node it currently
  // holds; both the table and the script's chords use these.
  const nodesVector fingers = node_.ringState().fingers();
  for (std::size_t i = 0; i < fingers.size(); ++i) {
    const int index = static_cast<int>(i);
    view.fingers.push_back({index, node_.ringState().fingerTarget(index), fingers[i]->toString(), fingers[i]->getId()});
  }

  // The walk starts at this node, so members.front() is always this node, and findBreaks takes its
  // identifier as the origin.
  NodePtr current = self;
  for (;;) {
    // A ring has only kRingSize identifiers, so a walk this long cannot still be finding new
    // nodes.
    if (view.members.size() >= AbstractChord::kRingSize) {
      view.end = "stopped after " + std::to_string(AbstractChord::kRingSize) + " nodes";
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Checked before each question, so a walk that runs out of time records nothing for the next
    // node.
    if (left.count() <= 0) {
      view.end = "the time limit was reached";
      break;
    }
    // Each node gets at most kPeerWait, so a silent one leaves time for the
    // rest. The page is served on a server thread: its questions count
    // among the server threads waiting on peers, as a forwarded request does.
    const std::chrono::milliseconds wait = std::min(left, kPeerWait);
    const auto askEnd = Clock::now() + wait;
    const Budget budget = Budget::fromPeer(std::nullopt, std::to_string(wait.count()));
    Member m = member_of(current);
    Request request(node_.getIdentifier(), FINDSUCC);
    // Asking for the node's own identifier would name that node itself, so id + 1 is asked
    // instead. The modulo wraps the last identifier, kRingSize - 1, round to 0.
    request.addArg("id", std::to_string((m.id + 1) % AbstractChord::kRingSize));
    const Exchange x = node_.ask(request, current, budget);
    // next is null both when the exchange failed and when the reply could not be read as a node;
    // the branches below tell these cases apart.
    NodePtr next = x.ok() ? node_.readPeer(x.reply) : nullptr;
    // The client counts its wait in whole milliseconds: it may give up a
    // moment before askEnd.
    const bool waitedOut = !x.ok() && Clock::now() + std::chrono::milliseconds(5) >= askEnd;
    // This happens only when the walk's own remaining time made the wait shorter than kPeerWait.
    // The node is then not recorded at all, since its silence proves nothing.
    if (!next && waitedOut && wait < kPeerWait) {
      // The walk's own time cut the wait short: that says nothing about the node.
      view.end = "the time limit was reached while " + m.text + " was asked";
      break;
    }
    if (next) {
      m.answered = true;
      // The figures get their own kPeerWait but never run past the walk's deadline.
      readStats(m, std::min(deadline, Clock::now() + kPeerWait));
    } else if (x.ok()) {
      m.problem = x.reply.empty() ? "it named no successor" : "its reply was no node text";
    } else if (waitedOut) {
      m.problem = "no answer within " + std::to_string(wait.count()) + " ms";
    } else {
      m.problem = x.status.message();
    }
    // A silent node is recorded too, so it shows under "Did not answer" and as a hollow dot.
    view.members.push_back(m);
    // Around a silent node, the walk goes on from the nearest node this node knows past it.
    if (!next) next = nextKnown(m.id, view.members);
    if (!next) {
      view.end = "no further node is known";
      break;
    }
    // Coming back to this node is the only way closed becomes true, and findBreaks then also
    // checks this node's predecessor.
    if (node_.isSelf(next)) {
      view.closed = true;
      view.end = "back at this node";
      break;
    }
    // A loop that never returns here would otherwise walk until the time limit.
    if (reached(view.members, next->getId())) {
      view.end = "the walk met " + next->toString() + " again before coming back to this node";
      break;
    }
    current = next;
  }
  view.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // A dropped node the walk reached again is back in the ring, so it is not listed as dropped.
  for (const auto& [n, at] : node_.ringSearch().droppedWithin(kDroppedShownFor)) {
    if (reached(view.members, n->getId())) continue;  // back in the ring
    view.dropped.push_back({n->toString(), n->getId(),
                            static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - at).count())});
  }
  // Runs after all members are known, because both checks compare neighbours.
  findBreaks(view);
  return view;
}

void RingPage::findBreaks(View& view) {
  const std::vector<Member>& m = view.members;
  if (m.empty()) return;
  const uint32_t origin = m.front().id;
  // Each member must lie strictly further from the origin than the one before it. A step that
  // falls back, or lands on the same distance, means the successor chain went past the origin and
  // round again.
  for (std::size_t i = 1; i < m.size(); ++i) {
    // Going round from this node, every next node lies further on.
    if (ring_distance(origin, m[i].id) <= ring_distance(origin, m[i - 1].id)) {
      // The break names both nodes so the script can draw its chord between them.
      view.breaks.push_back({"after " + m[i - 1].text + " comes " + m[i].text +
                                 ", which lies before it: the successors go round the ring more than once",
                             {m[i - 1].text, m[i].text}});
    }
  }
  // Each node's predecessor is the node before it (this node's, the last
  // one, when the walk came back). Only nodes that answered are compared.
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Member 0 is this node. Its predecessor is compared only when the walk came back, because
    // only then is the last member really the node before it.
    if (i == 0 && !view.closed) continue;
    const Member& before = i == 0 ? m.back() : m[i - 1];
    // Pairs involving a silent node, or a node that named no predecessor, are skipped rather than
    // counted as breaks.
    if (!m[i].answered || !before.answered || !m[i].predecessor || *m[i].predecessor == before.text) continue;
    // All three texts are listed, so the script marks the node, the node before it and the named
    // predecessor as broken.
    view.breaks.push_back({m[i].text + " names " + *m[i].predecessor + " as its predecessor, but the node before it is " +
                               before.text,
                           {m[i].text, before.text, *m[i].predecessor}});
  }
}

void RingPage::readStats(Member& member, Clock::time_point deadline) const {
  std::string body;
  // This node's own figures come straight from NodeReport, with no HTTP round trip to itself.
  if (member.text == node_.getThisNode()->toString()) {
    body = NodeReport(node_).json();
  } else {
    // The figures of a node are a few kilobytes; a peer's longer reply is not read.
    constexpr std::size_t kMaxStats = 1u << 20;
    // When the node has a secret, the path is signed; otherwise plain /stats is posted.
    const std::string target = node_.secret() ? node_.secret()->sign("POST", "/stats", "") : "/stats";
    // The reply is capped at kMaxStats (1 MiB), and the post gives up at the deadline or when the
    // node stops.
    const PostResult r = post_before(member.address, member.port, target, "", deadline, node_.stopFd(), kMaxStats);
    // A whole HTTP response: figures only from a 200 with a body.
    const std::size_t head = r.reply.find("\r\n\r\n");
    // The status line must be exactly an HTTP/1.1 200, and the header terminator must be present.
    // Anything else leaves body empty and falls through to GETPRED.
    if (r.status.ok() && r.reply.compare(0, 13, "HTTP/1.1 200 ") == 0 && head != std::string::npos) {
      body = r.reply.substr(head + 4);
    }
  }
  // An empty body also covers a 200 with no content, so even such a node still gets its
  // predecessor asked for.
  if (body.empty()) {
    // A node of the original protocol has no figures; it names its predecessor.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // With no time left, the node keeps no figures and no predecessor; it stays answered, because
    // walk already set that.
    if (left.count() <= 0) return;
    Request request(node_.getIdentifier(), GETPRED);
    // The peer is rebuilt from its text, because Member keeps only strings and numbers.
    NodePtr n = std::make_shared<NODE::Node>(member.text);
    const Exchange x = node_.ask(request, n, Budget::fromPeer(std::nullopt, std::to_string(left.count())));
    // The reply is kept only if it reads as a node, so an error line is never shown as a
    // predecessor.
    if (x.ok() && node_.readPeer(x.reply)) member.predecessor = x.reply;
    return;
  }
  member.pairs = numberField(body, "pairs");
  member.copies = numberField(body, "replicas");
  member.underReplicated = numberField(body, "under_replicated");
  // Name and version are cut to kMaxNameBytes; a missing one becomes an empty string, which the
  // script leaves out of the tooltip.
  member.version = stringField(body, "version", kMaxNameBytes).value_or("");
  member.name = stringField(body, "name", kMaxNameBytes).value_or("");
  if (auto pred = stringField(body, "predecessor", kMaxNameBytes)) {
    // As with GETPRED, a predecessor is kept only when it parses as a node.
    if (node_.readPeer(*pred)) member.predecessor = *pred;
  }
}

// Among the successor list, fingers, known peers, successor and predecessor, it picks the node not
// yet walked that lies the shortest clockwise distance after from. On a ring of 64 identifiers,
// the distance from 60 to 3 is (3 + 64 - 60) % 64 = 7.
NodePtr RingPage::nextKnown(uint32_t from, const std::vector<Member>& walked) const {
  const NodePtr self = node_.getThisNode();
  const auto distance = [from](uint32_t to) {
    return (to + AbstractChord::kRingSize - from) % AbstractChord::kRingSize;
  };
  // Never past this node: the walk ends there.
  const uint32_t toSelf = self->getId() == from ? AbstractChord::kRingSize : distance(self->getId());
  nodesVector known = node_.ringState().successorList();
  for (const nodesVector& more : {node_.ringState().fingers(), node_.knownPeers().peers()}) {
    known.insert(known.end(), more.begin(), more.end());
  }
  known.push_back(node_.getSuccessor());
  known.push_back(node_.getPredecessor());

  NodePtr best;
  for (const NodePtr& n : known) {
    // Entries may be null, and the lists overlap; walked nodes are skipped so the walk cannot go
    // back.
    if (!n || reached(walked, n->getId())) continue;
    const uint32_t d = distance(n->getId());
    // d == 0 is from itself. d >= toSelf would jump over this node, where the walk has to end.
    if (d == 0 || d >= toSelf) continue;
    if (!best || d < distance(best->getId())) best = n;
  }
  if (best) return best;
  // Nobody known lies between `from` and this node: the next node is this one.
  return self->getId() == from ? nullptr : self;
}

std::string RingPage::scriptSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// The keys here are the ones the script reads. Figures that were not read go out as null, which
// the script shows as "?".
std::string RingPage::dataJson(const View& view) {
  std::ostringstream out;
  out << "{\"size\":" << AbstractChord::kRingSize << ",\"self\":" << json_string(view.self)
      << ",\"selfId\":" << view.selfId << ",\"closed\":" << (view.closed ? "true" : "false")
      << ",\"end\":" << json_string(view.end) << ",\"tookMs\":" << view.took.count()
      << ",\"consistent\":" << (view.consistent() ? "true" : "false") << ",\"breaks\":[";
  for (std::size_t i = 0; i < view.breaks.size(); ++i) {
    out << (i ? "," : "") << "{\"what\":" << json_string(view.breaks[i].what) << ",\"nodes\":[";
    // Each break carries the node texts it involves, which the script looks up by text to place
    // the red chord and colour the labels.
    for (std::size_t k = 0; k < view.breaks[i].nodes.size(); ++k) out << (k ? "," : "") << json_string(view.breaks[i].nodes[k]);
    out << "]}";
  }
  out << "],\"nodes\":[";
  for (std::size_t i = 0; i < view.members.size(); ++i) {
    const Member& m = view.members[i];
    out << (i ? "," : "") << "{\"id\":" << m.id << ",\"node\":" << json_string(m.text)
        << ",\"address\":" << json_string(m.address) << ",\"port\":" << m.port
        << ",\"answered\":" << (m.answered ? "true" : "false") << ",\"problem\":" << json_string(m.problem)
        << ",\"name\":" << json_string(m.name) << ",\"pairs\":" << (m.pairs ? std::to_string(*m.pairs) : "null")
        << ",\"copies\":" << (m.copies ? std::to_string(*m.copies) : "null")
        << ",\"underReplicated\":" << (m.underReplicated ? std::to_string(*m.underReplicated) : "null")
        << ",\"version\":" << json_string(m.version)
        << ",\"predecessor\":" << (m.predecessor ? json_string(*m.predecessor) : "null") << "}";
  }
  out << "],\"dropped\":[";
  for (std::size_t i = 0; i < view.dropped.size(); ++i) {
    const Dropped& d = view.dropped[i];
    out << (i ? "," : "") << "{\"id\":" << d.id << ",\"node\":" << json_string(d.text)
        << ",\"secondsAgo\":" << d.secondsAgo << "}";
  }
  out << "],\"fingers\":[";
  for (std::size_t i = 0; i < view.fingers.size(); ++i) {
    const Finger& f = view.fingers[i];
    out << (i ? "," : "") << "{\"index\":" << f.index << ",\"target\":" << f.target
        << ",\"node\":" << json_string(f.text) << ",\"id\":" << f.id << "}";
  }
  out << "]}";
  return out.str();
}

std::string RingPage::render(const View& view) {
  const std::size_t answered = view.answered();
  std::ostringstream page;
  // The browser reloads the page every kRefreshSeconds.
  page << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       << "<meta http-equiv=\"refresh\" content=\"" << kRefreshSeconds << "\">\n"
       << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       << "<title>nimbret ring</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n"
       << "<h1>Ring seen from <span class=\"mono\">" << html_escape(view.self) << "</span></h1>\n"
       << summary(view) << "\n"
       << "<div id=\"layout\">\n<div id=\"ring\"><svg id=\"ring-svg\" viewBox=\"0 0 920 920\" role=\"img\" aria-label=\"the ring of "
       << AbstractChord::kRingSize << " identifiers\"></svg></div>\n"
       << "<noscript><p>The drawing needs JavaScript; the tables hold the same data.</p></noscript>\n"
       << "<div id=\"tables\">\n";

  if (!view.breaks.empty()) {
    page << "<h2>Breaks</h2>\n<ul id=\"breaks\">\n";
    for (const Break& b : view.breaks) page << "<li class=\"bad\">" << html_escape(b.what) << "</li>\n";
    page << "</ul>\n";
  }
  page << "<h2>Nodes in ring order</h2>\n<table id=\"nodes\">\n"
       << "<tr><th>Identifier</th><th>Node</th><th>Name</th><th>Version</th><th>Pairs</th><th>Copies</th>"
       << "<th title=\"its pairs with fewer copies than wanted\">Too few copies</th></tr>\n";
  // Only nodes that answered go in this table; silent ones are listed with their problem further
  // down, so each node appears in exactly one of the two.
  for (const Member& m : view.members) {
    if (!m.answered) continue;
    page << "<tr><td>" << m.id << "</td><td>" << html_escape(m.text) << "</td><td>" << html_escape(m.name)
         << "</td><td>" << html_escape(m.version) << "</td><td>" << pairs_text(m.pairs) << "</td><td>"
         << pairs_text(m.copies) << "</td><td>" << pairs_text(m.underReplicated) << "</td></tr>\n";
  }
  page << "</table>\n<h2>Did not answer</h2>\n";
  // answered equals the size only when no member is silent.
  if (answered == view.members.size()) {
    page << "<p id=\"silent\">Every node the walk reached answered.</p>\n";
  } else {
    page << "<ul id=\"silent\">\n";
    for (const Member& m : view.members) {
      if (m.answered) continue;
      page << "<li class=\"bad\">" << html_escape(m.text) << ": " << html_escape(m.problem) << "</li>\n";
    }
    page << "</ul>\n";
  }

  page << "<h2>Dropped out</h2>\n";
  if (view.dropped.empty()) {
    page << "<p id=\"dropped\">No node dropped out in the last " << kDroppedShownFor.count() << " minutes.</p>\n";
  } else {
    page << "<ul id=\"dropped\">\n";
    for (const Dropped& d : view.dropped) {
      // The sentence about the successor holding the range is fixed text, not read from any node.
      page << "<li class=\"bad\">" << html_escape(d.text) << ": stopped answering " << d.secondsAgo
           << " s ago; its successor holds its range</li>\n";
    }
    page << "</ul>\n";
  }

  page << "<h2>Fingers of this node</h2>\n<table id=\"fingers\">\n"
       << "<tr><th>Finger</th><th>Target</th><th>Node</th></tr>\n";
  for (const Finger& f : view.fingers) {
    page << "<tr><td>" << f.index << "</td><td>" << f.target << "</td><td>" << html_escape(f.text)
         << "</td></tr>\n";
  }
  // The data block is typed application/json, so the browser does not run it; the script that
  // follows reads it as text and parses it.
  page << "</table>\n</div>\n</div>\n"
       << "<script id=\"ring-data\" type=\"application/json\">" << scriptSafe(dataJson(view)) << "</script>\n"
       << "<script>" << kScript << "</script>\n</body>\n</html>\n";
  return page.str();
}

// Reads a run of decimal digits only. A sign, a quote or a decimal point right after the colon
// gives nullopt; "pairs": 1234, gives 1234.
std::optional<uint64_t> RingPage::numberField(const std::string& body, const std::string& field) {
  std::size_t at = value_at(body, field);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = body.find_first_not_of("0123456789", at);
  const std::size_t digits = (end == std::string::npos ? body.size() : end) - at;
  // At most 18 digits stay below 10^18, well under the uint64_t maximum, so stoull cannot throw on
  // overflow.
  if (digits == 0 || digits > 18) return std::nullopt;
  return std::stoull(body.substr(at, digits));
}

std::optional<std::string> RingPage::stringField(const std::string& body, const std::string& field,
                                                 std::size_t maxBytes) {
  std::size_t at = value_at(body, field);
  // The value must begin with a quote; a number or null in that place gives nullopt.
  if (at == std::string::npos || body[at] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = at + 1; i < body.size(); ++i) {
    char c = body[i];
    // The whole string is decoded before it is cut to maxBytes, so an overlong name still parses.
    if (c == '"') return out.size() > maxBytes ? out.substr(0, maxBytes) : out;
    if (c == '\\') {
      // A backslash at the very end of the body makes the string unreadable.
      if (++i >= body.size()) return std::nullopt;
      switch (body[i]) {
        case '"': case '\\': case '/': c = body[i]; break;
        case 'b': case 'f': case 'n': case 'r': case 't': c = ' '; break;  // shown as a blank
        case 'u': {
          // This requires four characters after the 'u', so the digit reads below stay inside the
          // body.
          if (i + 4 >= body.size()) return std::nullopt;
          unsigned cp = 0;
          for (int k = 1; k <= 4; ++k) {
            const int d = hex_digit(body[i + static_cast<std::size_t>(k)]);
            if (d < 0) return std::nullopt;
            cp = cp * 16 + static_cast<unsigned>(d);
          }
          // The loop's ++i then steps past the last hex digit.
          i += 4;
          // A name is shown, not kept: control characters and halves of
          // surrogate pairs become '?', as raw control bytes do below.
          if (cp < 0x20 || cp == 0x7f || (cp >= 0xd800 && cp <= 0xdfff)) cp = '?';
          append_code_point(out, cp);
          continue;
        }
        // Any escape outside JSON's set rejects the whole string rather than guessing.
        default: return std::nullopt;
      }
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
    out += c;
  }
  // Reaching the end with no closing quote means the value was cut off, so nothing is returned.
  return std::nullopt;
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
