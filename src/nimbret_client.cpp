// nimbret: the command-line client of a nimbret-dht ring. It asks one node,
// in the peer protocol, to put, get or remove a pair, shows the node's state
// and walks the ring from it. A value goes to standard output byte for byte
// with nothing added, so `nimbret get KEY > FILE` holds exactly the value.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/protocols/chord/Exchange.h"
#include "nimbret/dht/core/protocols/chord/NodeReport.h"
#include "nimbret/dht/core/transport/RingSecret.h"
#include "nimbret/dht/core/transport/http/HttpOperations.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "nimbret/dht/utils/mongoose_http_server/http_request.h"
#include "nimbret/dht/utils/request/Request.h"
#include "nimbret/utils/Json.h"
#include "nimbret/utils/utils.h"

namespace {

using NIMBRET::UTILS::json_string;

namespace CHORD = NIMBRET::DHT::CORE::PROTOCOLS::CHORD;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::pair<std::string, std::string>>;

// Exit statuses; the manual page lists them.
enum Status { kDone = 0, kMissing = 1, kUsage = 2, kUnreachable = 3, kNotDone = 4, kInconsistent = 5 };

constexpr char kDefaultHost[] = "127.0.0.1";
constexpr int kDefaultPort = 12345;
// A node gives an operation 6 s; this leaves room for the exchange itself.
constexpr std::chrono::seconds kRequestLimit{10};
constexpr std::chrono::seconds kRingLimit{10};
constexpr unsigned kIdentifiers = 513;  // identifiers 0 to 512
// Bytes of the request line and headers besides the target and the host
// (128 with the keep header), with room to spare.
constexpr std::size_t kHeadRoom = 160;
// Longest text of a node's reply or of a key quoted in a message, and
// longest message.
constexpr std::size_t kPieceCut = 300;
constexpr std::size_t kMessageCut = 2000;
// The reason a node's store gives for removing a key it does not hold.
constexpr char kNoSuchKey[] = "no such key";

const char* const kUsageText =
    "Usage: nimbret [-n HOST:PORT] COMMAND [ARGUMENT...]\n"
    "Asks one node of a nimbret-dht ring (by default 127.0.0.1:12345).\n"
    "\n"
    "Commands:\n"
    "  put KEY VALUE    store VALUE under KEY; VALUE - reads it from standard input\n"
    "  get KEY          print the value of KEY exactly as stored, with no newline added\n"
    "  remove KEY       remove KEY\n"
    "  status           show the node's identifier, address and neighbours\n"
    "  ring             list the nodes of the ring in order, from this node on\n"
    "  locate KEY       show KEY's identifier, the node responsible for it and the\n"
    "                   nodes that keep its copies, as the ring sees them now\n"
    "  id ADDRESS PORT  print the identifier of a node started on ADDRESS and PORT\n"
    "\n"
    "Options (before the command):\n"
    "  -n HOST:PORT     the node to ask\n"
    "  --json           status, ring and locate print one JSON document\n"
    "  --secret-file FILE  the ring secret, for a ring that has one (or the\n"
    "                   environment variable NIMBRET_SECRET_FILE)\n"
    "  -h, --help       print this text\n"
    "  --version        print the version\n"
    "\n"
    "Exit status: 0 done, 1 no such key, 2 usage error, 3 the node cannot be\n"
    "reached, 4 the node could not carry out the operation, 5 the ring walked\n"
    "is not consistent.\n";

// A failure on its way to main, which prints it as one line and exits with
// its status.
class Failure : public std::runtime_error {
 public:
  Failure(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

Failure usage(const std::string& what) { return Failure(kUsage, what + " (nimbret --help shows the usage)"); }

// `text` fit for one line of a message: control bytes shown as '?', and cut
// after `limit` bytes.
std::string one_line(const std::string& text, std::size_t limit = kPieceCut) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    const auto b = static_cast<unsigned char>(c);
    out += (b < 0x20 || b == 0x7f) ? '?' : c;
  }
  return text.size() > limit ? out + "..." : out;
}

std::string quoted(const std::string& text) { return "\"" + one_line(text) + "\""; }

// A port as a node's options give it, or -1 when the text is not one.
int read_port(const std::string& text) { return static_cast<int>(NIMBRET::UTILS::read_port(text)); }

// A ring identifier written in decimal, or nothing.
std::optional<unsigned> read_identifier(const std::string& text) {
  const std::optional<int64_t> id = NIMBRET::UTILS::read_decimal(text, 3);
  if (!id || *id >= kIdentifiers) return {};
  return static_cast<unsigned>(*id);
}

struct Peer {
  std::string host;
  int port;
  std::string text() const { return host + ":" + std::to_string(port); }
};

// "HOST:PORT", or nothing.
std::optional<Peer> read_peer(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return {};
  const int port = read_port(text.substr(colon + 1));
  if (port < 0) return {};
  return Peer{text.substr(0, colon), port};
}

// A node as peers name it: "ID@ADDRESS:PORT".
struct RingNode {
  unsigned id;
  Peer peer;
  bool operator==(const RingNode& o) const { return id == o.id && peer.host == o.peer.host && peer.port == o.peer.port; }
  std::string text() const { return std::to_string(id) + "@" + peer.text(); }
};

std::optional<RingNode> read_node_text(const std::string& text) {
  const std::size_t at = text.find('@');
  if (at == std::string::npos) return {};
  const std::optional<unsigned> id = read_identifier(text.substr(0, at));
  std::optional<Peer> peer = read_peer(text.substr(at + 1));
  if (!id || !peer) return {};
  for (char c : peer->host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == 0x7f) return {};
  }
  return RingNode{*id, std::move(*peer)};
}

// The identifier of a node started on `address` and `port`: its address
// text followed by its port in decimal, hashed as the node does.
unsigned identifier_of(const std::string& address, int port) { return getIntSHA1(address + std::to_string(port)); }

// The request target of a peer request, written as the node writes its own.
std::string target(int code, const Args& args) {
  NIMBRET::DHT::UTILS::REQUEST::Request request("", code);
  for (const auto& [name, value] : args) request.addArg(name, value);
  return request.serialize();
}

// The ring secret every request proves, when the ring has one.
std::shared_ptr<NIMBRET::DHT::CORE::TRANSPORT::RingSecret> ring_secret;

// Posts `page` to `peer` and returns every byte of its reply. A node that
// cannot be reached or does not answer by `deadline` fails with status 3.
std::string ask(const Peer& peer, const std::string& unsigned_page, Clock::time_point deadline) {
  const std::string page = ring_secret ? ring_secret->sign("POST", unsigned_page, "") : unsigned_page;
  // A node reads at most kMaxHead bytes of request line and headers and
  // closes the connection without a word on a longer request.
  if (page.size() + peer.host.size() + kHeadRoom > NIMBRET::DHT::UTILS::MONGOOSE::kMaxHead) {
    throw Failure(kUsage, "the key or value is too long: the request would pass the " +
                              std::to_string(NIMBRET::DHT::UTILS::MONGOOSE::kMaxHead) + " bytes a node reads");
  }
  // A walk or a status asks a node more than once: a node of ours keeps the
  // connection for the next request, one of the original protocol answers
  // and closes as before.
  static KeptConnections kept;
  PostResult r = kept.post(peer.host, peer.port, [&] { return page; }, "", deadline);
  switch (r.status.code()) {
    case NIMBRET::DHT::Status::kOk: return std::move(r.reply);
    case NIMBRET::DHT::Status::kUnreachable:
      throw Failure(kUnreachable, "cannot reach a node at " + one_line(peer.text()) +
                                      " (unknown host, connection refused or no route)");
    case NIMBRET::DHT::Status::kTimedOut:
      throw Failure(kUnreachable, "the node at " + one_line(peer.text()) + " did not answer in time");
    default: break;  // stopped, or a local failure
  }
  throw Failure(kNotDone, "the exchange with " + one_line(peer.text()) + " failed (no socket, or a reply too large)");
}

std::string first_line(const std::string& reply) { return one_line(reply.substr(0, reply.find_first_of("\r\n"))); }

// A reply and whether it came to the framed form of the request.
struct Answer {
  std::string reply;
  bool framed;
};

// Asks the framed form of an operation first. A node of the original
// protocol answers its path with a status line; it gets the original form.
Answer ask_framed(const Peer& node, int framedCode, int originalCode, const Args& args) {
  std::string reply = ask(node, target(framedCode, args), Clock::now() + kRequestLimit);
  if (!CHORD::is_status_line(reply)) return {std::move(reply), true};
  reply = ask(node, target(originalCode, args), Clock::now() + kRequestLimit);
  if (CHORD::is_status_line(reply)) {
    throw Failure(kNotDone, one_line(node.text()) + " does not speak the peer protocol: it answered " + first_line(reply));
  }
  return {std::move(reply), false};
}

// Why the node did not carry out an operation, from its reply.
std::string reason_in(const Answer& a) {
  const std::string& r = a.reply;
  if (r.empty()) return "the node closed the connection without an answer";
  if (a.framed && (r[0] == CHORD::kFramedFailure || r[0] == CHORD::kFramedUnknown)) return one_line(r.substr(1));
  const std::string prefix = CHORD::kErrorReplyPrefix;
  if (!a.framed && r.compare(0, prefix.size(), prefix) == 0) return one_line(r.substr(prefix.size()));
  return "the node's reply could not be read: " + one_line(r);
}

// A framed "*N of M: PROBLEM": done on the node responsible, with copies
// missing. Said on standard error; the operation counts as done (the node
// makes the missing copies later).
bool done_with_copies_missing(const Answer& a, const char* operation, const std::string& key) {
  if (!a.framed || a.reply.empty() || a.reply[0] != CHORD::kFramedPartial) return false;
  std::cerr << "nimbret: " << operation << " of " << quoted(key) << " done, held by " << one_line(a.reply.substr(1))
            << std::endl;
  return true;
}

int put_pair(const Peer& node, const std::string& key, const std::string& value) {
  // No node stores a NUL byte; refused before anything is sent.
  if (value.find('\0') != std::string::npos) throw Failure(kUsage, "the value holds a NUL byte, which no node stores");
  const Answer a = ask_framed(node, CHORD::STORE, CHORD::PUT, {{"key", key}, {"value", value}});
  // The original form answers success with nothing at all.
  if (a.framed ? a.reply == std::string(1, CHORD::kFramedDone) : a.reply.empty()) return kDone;
  if (done_with_copies_missing(a, "put", key)) return kDone;
  throw Failure(kNotDone, "put of " + quoted(key) + " failed: " + reason_in(a));
}

int get_value(const Peer& node, const std::string& key) {
  const Answer a = ask_framed(node, CHORD::FETCH, CHORD::GET, {{"key", key}});
  std::optional<std::string> value;
  if (!a.framed) {
    // The original form cannot tell a failure from a missing key.
    if (a.reply != "null") value = a.reply;
  } else if (!a.reply.empty() && a.reply[0] == CHORD::kFramedValue) {
    value = a.reply.substr(1);
  } else if (a.reply != std::string(1, CHORD::kFramedAbsent)) {
    throw Failure(kNotDone, "get of " + quoted(key) + " failed: " + reason_in(a));
  }
  if (!value) throw Failure(kMissing, "no such key: " + quoted(key));
  if (std::fwrite(value->data(), 1, value->size(), stdout) != value->size() || std::fflush(stdout) != 0) {
    throw Failure(kNotDone, std::string("cannot write the value to standard output: ") + std::strerror(errno));
  }
  return kDone;
}

int remove_key(const Peer& node, const std::string& key) {
  const Answer a = ask_framed(node, CHORD::ERASE, CHORD::REMOVEKEY, {{"key", key}});
  if (a.framed ? a.reply == std::string(1, CHORD::kFramedDone) : a.reply.empty()) return kDone;
  if (done_with_copies_missing(a, "remove", key)) return kDone;
  const std::string why = reason_in(a);
  if (why == kNoSuchKey) throw Failure(kMissing, "no such key: " + quoted(key));
  throw Failure(kNotDone, "remove of " + quoted(key) + " failed: " + why);
}

// The members of a JSON object: a string or number as its one item, an
// array of those as its items. The node's /stats document is of this shape;
// a member holding an object, or an array of arrays or objects, is passed
// over and reads as no items.
using JsonMembers = std::map<std::string, std::vector<std::string>>;

class FlatJson {
 public:
  explicit FlatJson(std::string_view text) : text_(text) {}

  // The members, or nothing when the text is not a JSON object.
  std::optional<JsonMembers> read() {
    JsonMembers members;
    if (!take('{')) return {};
    if (take('}')) return members;
    for (;;) {
      std::optional<std::string> name = string_value();
      if (!name || !take(':')) return {};
      std::optional<std::vector<std::string>> items = value();
      if (!items) return {};
      members[*name] = std::move(*items);
      if (take('}')) return members;
      if (!take(',')) return {};
    }
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool in_number(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  }

  std::optional<std::vector<std::string>> value() {
    std::vector<std::string> items;
    if (next_is('{')) return skip_nested() ? std::optional(items) : std::nullopt;
    if (!next_is('[')) {
      std::optional<std::string> item = scalar();
      if (!item) return {};
      items.push_back(std::move(*item));
      return items;
    }
    const std::size_t open = pos_;
    ++pos_;
    if (take(']')) return items;
    for (;;) {
      std::optional<std::string> item = scalar();
      if (!item) {
        // Not a list of scalars: pass the whole array over.
        pos_ = open;
        items.clear();
        return skip_nested() ? std::optional(items) : std::nullopt;
      }
      items.push_back(std::move(*item));
      if (take(']')) return items;
      if (!take(',')) return {};
    }
  }

  // Moves past the object or array that starts at pos_.
  bool skip_nested() {
    int depth = 0;
    bool inString = false;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (inString) {
        if (c == '\\') {
          ++pos_;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  // Whether `c` comes next, after any blanks.
  bool next_is(char c) {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    return pos_ < text_.size() && text_[pos_] == c;
  }

  bool take(char c) {
    if (!next_is(c)) return false;
    ++pos_;
    return true;
  }

  // A string, or the text of a number (or of true, false, null).
  std::optional<std::string> scalar() {
    if (next_is('"')) return string_value();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && in_number(text_[pos_])) ++pos_;
    if (pos_ == start) return {};
    return std::string(text_.substr(start, pos_ - start));
  }

  // A string with its escapes undone. The node writes each byte outside
  // printable ASCII as \u00XX, which gives that byte back.
  std::optional<std::string> string_value() {
    if (!take('"')) return {};
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return {};
      const char e = text_[pos_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (text_.size() - pos_ < 4) return {};
          const std::string hex(text_.substr(pos_, 4));
          if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return {};
          pos_ += 4;
          const unsigned long code = std::strtoul(hex.c_str(), nullptr, 16);
          out += code < 0x100 ? static_cast<char>(code) : '?';
          break;
        }
        default: out += e;  // '"', '\\' and '/' stand for themselves
      }
    }
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// What the node's /stats tells, or nothing when the node has no /stats (a
// node of the original protocol answers a status line other than 200).
std::optional<JsonMembers> stats_of(const Peer& node, Clock::time_point deadline) {
  const std::string reply = ask(node, "/stats", deadline);
  if (reply.empty()) throw Failure(kNotDone, "the node at " + one_line(node.text()) + " sent no state (still starting?)");
  if (!CHORD::is_status_line(reply)) throw Failure(kNotDone, "the node's /stats reply could not be read");
  // "HTTP/1.1 200 OK": the status code follows the version and a blank.
  if (reply.size() < 13 || reply.compare(8, 5, " 200 ") != 0) return {};
  const std::size_t body = reply.find("\r\n\r\n");
  std::optional<JsonMembers> members;
  if (body != std::string::npos) members = FlatJson(std::string_view(reply).substr(body + 4)).read();
  if (!members) throw Failure(kNotDone, "the node's /stats document could not be read");
  return members;
}

// The one text of a member of /stats.
std::string member(const JsonMembers& stats, const std::string& name) {
  auto it = stats.find(name);
  if (it == stats.end() || it->second.size() != 1) {
    throw Failure(kNotDone, "the node's /stats document has no " + name);
  }
  return it->second.front();
}

RingNode self_in(const JsonMembers& stats) {
  const std::optional<unsigned> id = read_identifier(member(stats, "id"));
  const int port = read_port(member(stats, "port"));
  const std::string address = member(stats, "address");
  if (!id || port < 0 || address.empty()) throw Failure(kNotDone, "the node's /stats document names no node");
  return RingNode{*id, Peer{address, port}};
}

// The node that `node` names as the successor of identifier `id`.
RingNode successor_by(const Peer& node, unsigned id, Clock::time_point deadline) {
  const std::string reply = ask(node, target(CHORD::FINDSUCC, {{"id", std::to_string(id % kIdentifiers)}}), deadline);
  std::optional<RingNode> found = read_node_text(reply);
  if (!found) {
    throw Failure(kNotDone, "the node at " + one_line(node.text()) + " named no successor of " + std::to_string(id) +
                                (reply.empty() ? " (an empty reply)" : ": " + first_line(reply)));
  }
  return *found;
}

// A JSON array of texts.
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_string(items[i]);
  return out + "]";
}

int status(const Peer& node, bool json) {
  const std::optional<JsonMembers> stats = stats_of(node, Clock::now() + kRequestLimit);
  if (stats && json) {
    const RingNode self = self_in(*stats);
    auto it = stats->find("successor_list");
    auto name = stats->find("name");
    std::cout << "{\"name\":" << json_string(name != stats->end() && name->second.size() == 1 ? name->second[0] : "")
              << ",\"identifier\":" << self.id << ",\"address\":" << json_string(self.peer.text())
              << ",\"predecessor\":" << json_string(member(*stats, "predecessor"))
              << ",\"successor\":" << json_string(member(*stats, "successor"))
              << ",\"successor_list\":" << json_list(it != stats->end() ? it->second : std::vector<std::string>{})
              << "}\n";
    return kDone;
  }
  if (stats) {
    const RingNode self = self_in(*stats);
    std::string list;
    auto it = stats->find("successor_list");
    if (it != stats->end()) {
      for (const std::string& n : it->second) list += (list.empty() ? "" : " ") + one_line(n);
    }
    auto name = stats->find("name");
    if (name != stats->end() && name->second.size() == 1) std::cout << "name: " << one_line(name->second[0]) << "\n";
    std::cout << "identifier: " << self.id << "\n"
              << "address: " << one_line(self.peer.text()) << "\n"
              << "predecessor: " << one_line(member(*stats, "predecessor")) << "\n"
              << "successor: " << one_line(member(*stats, "successor")) << "\n"
              << "successor list: " << (list.empty() ? "(empty)" : list) << "\n";
    return kDone;
  }
  // A node of the original protocol: its identifier follows from the
  // address and port it was asked at, which must be those it was started on.
  const unsigned id = identifier_of(node.host, node.port);
  const std::string pred = ask(node, target(CHORD::GETPRED, {}), Clock::now() + kRequestLimit);
  if (!read_node_text(pred)) {
    throw Failure(kNotDone, "the node at " + one_line(node.text()) + " named no predecessor: " + first_line(pred));
  }
  const RingNode succ = successor_by(node, id + 1, Clock::now() + kRequestLimit);
  if (json) {
    std::cout << "{\"name\":\"\",\"identifier\":" << id << ",\"address\":" << json_string(node.text())
              << ",\"predecessor\":" << json_string(pred) << ",\"successor\":" << json_string(succ.text())
              << ",\"successor_list\":[]}\n";
    return kDone;
  }
  std::cout << "identifier: " << id << "\n"
            << "address: " << one_line(node.text()) << "\n"
            << "predecessor: " << one_line(pred) << "\n"
            << "successor: " << succ.text() << "\n"
            << "successor list: (not kept by nodes of the original protocol)\n";
  return kDone;
}

// Prints the nodes of the ring in order from `node`, each asked in turn for
// its successor, until the walk comes back to `node`. Then checks what it
// walked: the identifiers must rise once round the circle, and each node's
// predecessor must be the node before it; every break is a line on
// standard error, and the status says the ring is not consistent.
int ring(const Peer& node, bool json) {
  const Clock::time_point end = Clock::now() + kRingLimit;
  auto deadline = [end] { return std::min(end, Clock::now() + kRequestLimit); };
  const std::optional<JsonMembers> stats = stats_of(node, deadline());
  const RingNode start = stats ? self_in(*stats) : successor_by(node, identifier_of(node.host, node.port), deadline());
  std::set<std::string> seen;
  std::vector<RingNode> walked;
  std::vector<std::string> breaks;
  auto distance = [&start](const RingNode& n) { return (n.id + kIdentifiers - start.id) % kIdentifiers; };
  RingNode current = start;
  for (unsigned step = 0;; ++step) {
    if (step >= kIdentifiers) {
      throw Failure(kNotDone, "the walk did not come back to " + one_line(start.text()) + " within " +
                                  std::to_string(kIdentifiers) + " nodes");
    }
    if (!json) std::cout << current.id << " " << one_line(current.peer.text()) << "\n" << std::flush;
    seen.insert(current.text());
    walked.push_back(current);
    if (Clock::now() >= end) {
      throw Failure(kNotDone, "the walk took longer than " + std::to_string(kRingLimit.count()) + " s; it stopped at " +
                                  one_line(current.text()));
    }
    RingNode next = current;
    try {
      // The first node is asked where it was reached, whatever address it
      // goes by in the ring.
      next = successor_by(step == 0 ? node : current.peer, current.id + 1, deadline());
    } catch (const Failure& f) {
      if (step == 0) throw;
      throw Failure(kNotDone, "the walk stopped at " + one_line(current.text()) + ": " + f.what());
    }
    if (next == start) break;
    if (seen.count(next.text()) != 0) {
      throw Failure(kNotDone, "the ring does not lead back to " + one_line(start.text()) + ": after " +
                                  one_line(current.text()) + " comes " + one_line(next.text()) + " again");
    }
    if (distance(next) <= distance(current)) {
      breaks.push_back("after " + one_line(current.text()) + " comes " + one_line(next.text()) +
                       ", which lies before it: the successors go round the ring more than once");
    }
    current = next;
  }
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const RingNode& before = walked[(i + walked.size() - 1) % walked.size()];
    std::string reply;
    try {
      reply = ask(i == 0 ? node : walked[i].peer, target(CHORD::GETPRED, {}), deadline());
    } catch (const Failure& f) {
      throw Failure(kNotDone, "the check stopped at " + one_line(walked[i].text()) + ": " + f.what());
    }
    std::optional<RingNode> pred = read_node_text(reply);
    if (!pred || !(*pred == before)) {
      breaks.push_back(one_line(walked[i].text()) + " names " + (pred ? one_line(pred->text()) : quoted(first_line(reply))) +
                       " as its predecessor, but the node before it is " + one_line(before.text()));
    }
  }
  if (json) {
    std::cout << "{\"nodes\":[";
    for (std::size_t i = 0; i < walked.size(); ++i) {
      std::cout << (i ? "," : "") << "{\"identifier\":" << walked[i].id
                << ",\"address\":" << json_string(walked[i].peer.text()) << "}";
    }
    std::cout << "],\"consistent\":" << (breaks.empty() ? "true" : "false") << ",\"breaks\":" << json_list(breaks)
              << "}\n";
  }
  if (breaks.empty()) return kDone;
  for (const std::string& b : breaks) std::cerr << "nimbret: " << b << "\n";
  std::cerr << "nimbret: the ring is not consistent (" << breaks.size() << (breaks.size() == 1 ? " break" : " breaks")
            << ")" << std::endl;
  return kInconsistent;
}

// Where `key` lives: its identifier, the node that holds it (the successor
// of the identifier, as the node asked finds it) and the nodes after that one
// that keep its copies (the first replicas - 1 of its successor list).
int locate(const Peer& node, const std::string& key, bool json) {
  const Clock::time_point end = Clock::now() + kRingLimit;
  auto deadline = [end] { return std::min(end, Clock::now() + kRequestLimit); };
  const unsigned id = getIntSHA1(key);
  const RingNode holder = successor_by(node, id, deadline());
  std::vector<std::string> copies;
  std::string note;
  std::optional<JsonMembers> stats;
  try {
    stats = stats_of(holder.peer, deadline());
  } catch (const Failure& f) {
    throw Failure(kNotDone, "the node responsible, " + one_line(holder.text()) + ", sent no state: " + f.what());
  }
  if (stats) {
    auto replicas = stats->find("replicas_wanted");
    auto list = stats->find("successor_list");
    const long wanted = replicas != stats->end() && replicas->second.size() == 1
                            ? std::strtol(replicas->second[0].c_str(), nullptr, 10)
                            : 1;
    if (list != stats->end()) {
      for (const std::string& n : list->second) {
        if (static_cast<long>(copies.size()) + 1 >= wanted) break;
        if (n != holder.text()) copies.push_back(n);
      }
    }
  } else {
    note = "a node of the original protocol keeps no copies";
  }
  if (json) {
    std::cout << "{\"key\":" << json_string(key) << ",\"identifier\":" << id
              << ",\"responsible\":" << json_string(holder.text()) << ",\"copies\":" << json_list(copies) << "}\n";
    return kDone;
  }
  std::string held;
  for (const std::string& c : copies) held += (held.empty() ? "" : " ") + one_line(c);
  std::cout << "key: " << quoted(key) << "\n"
            << "identifier: " << id << "\n"
            << "responsible: " << one_line(holder.text()) << "\n"
            << "copies: " << (held.empty() ? (note.empty() ? "(none)" : "(" + note + ")") : held) << "\n";
  return kDone;
}

int identifier(const std::string& address, const std::string& portText) {
  const int port = read_port(portText);
  if (address.empty()) throw usage("the address is empty");
  if (port < 0) throw usage("not a port: " + quoted(portText));
  std::cout << identifier_of(address, port) << "\n";
  return kDone;
}

// All of standard input. Reading stops past the longest value a request can
// carry, so an endless input cannot hold the client.
std::string read_value_from_stdin() {
  const std::size_t limit = NIMBRET::DHT::UTILS::MONGOOSE::kMaxHead;
  std::string value;
  char chunk[16384];
  while (value.size() <= limit) {
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n == 0) return value;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(kUsage, std::string("cannot read the value from standard input: ") + std::strerror(errno));
    value.append(chunk, static_cast<std::size_t>(n));
  }
  throw Failure(kUsage, "the value is too long: a request carries at most " + std::to_string(limit) + " bytes");
}

void expect_operands(const std::vector<std::string>& operands, std::size_t count, const char* form) {
  if (operands.size() != count) throw usage(std::string("usage: nimbret [-n HOST:PORT] ") + form);
}

int run(const std::vector<std::string>& args) {
  Peer node{kDefaultHost, kDefaultPort};
  bool json = false;
  const char* fromEnvironment = std::getenv("NIMBRET_SECRET_FILE");
  std::string secretFile = fromEnvironment != nullptr ? fromEnvironment : "";
  std::size_t i = 0;
  // Options come before the command, so a key may begin with '-'.
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      std::cout << kUsageText;
      return kDone;
    }
    if (args[i] == "--version") {
      std::cout << "nimbret " << CHORD::NodeReport::version() << "\n";
      return kDone;
    }
    if (args[i] == "--json") {
      json = true;
      continue;
    }
    if (args[i] == "--secret-file") {
      if (++i == args.size()) throw usage("--secret-file needs FILE");
      secretFile = args[i];
      continue;
    }
    if (args[i] != "-n") throw usage("unknown option " + quoted(args[i]));
    if (++i == args.size()) throw usage("-n needs HOST:PORT");
    std::optional<Peer> given = read_peer(args[i]);
    if (!given) throw usage("not HOST:PORT: " + quoted(args[i]));
    node = std::move(*given);
  }
  if (i == args.size()) throw usage("no command given");
  if (!secretFile.empty()) {
    // Read from a file, never from the command line, where others see it.
    std::string problem;
    ring_secret = NIMBRET::DHT::CORE::TRANSPORT::RingSecret::load(secretFile, "", std::chrono::seconds(60), &problem,
                                                                   "the secret file");
    if (!ring_secret) throw Failure(kUsage, problem);
  }
  const std::string command = args[i];
  const std::vector<std::string> operands(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (command == "put") {
    expect_operands(operands, 2, "put KEY VALUE");
    return put_pair(node, operands[0], operands[1] == "-" ? read_value_from_stdin() : operands[1]);
  }
  if (command == "get") {
    expect_operands(operands, 1, "get KEY");
    return get_value(node, operands[0]);
  }
  if (command == "remove") {
    expect_operands(operands, 1, "remove KEY");
    return remove_key(node, operands[0]);
  }
  if (command == "status") {
    expect_operands(operands, 0, "status");
    return status(node, json);
  }
  if (command == "ring") {
    expect_operands(operands, 0, "ring");
    return ring(node, json);
  }
  if (command == "locate") {
    expect_operands(operands, 1, "locate KEY");
    return locate(node, operands[0], json);
  }
  if (command == "id") {
    expect_operands(operands, 2, "id ADDRESS PORT");
    return identifier(operands[0], operands[1]);
  }
  throw usage("unknown command " + quoted(command));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Failure& f) {
    std::cout.flush();
    std::cerr << "nimbret: " << one_line(f.what(), kMessageCut) << "\n";
    return f.status();
  } catch (const std::exception& e) {  // out of memory, or the like
    std::cerr << "nimbret: " << one_line(e.what(), kMessageCut) << "\n";
    return kNotDone;
  }
}
