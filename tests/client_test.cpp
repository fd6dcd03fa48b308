// The command-line client `nimbret` against real nodes on 127.0.0.1 and
// against stand-ins for other peers: operations and their exit statuses,
// byte-exact values, usage errors, nodes that cannot be reached, the
// identifier, the state of a node, the walk of the ring, and the fallback
// to the original protocol.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nimbret/dht/utils/crypto/sha1.h"
#include "nimbret/dht/utils/mongoose_http_server/http_request.h"
#include "nimbret/utils/utils.h"
#include "support/fake_peer.h"
#include "support/node_process.h"
#include "support/process.h"
#include "support/ring.h"

namespace {

using namespace nimbret_test;
using NIMBRET::UTILS::url_encode;

// Runs the client with `args` and `input` on its standard input.
RunResult client(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), NIMBRET_CLIENT_BINARY);
  TempDir dir;
  return run_process(args, dir.path(), input, std::chrono::seconds(30));
}

// The client asking the node on 127.0.0.1:port.
RunResult client_at(int port, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {"-n", "127.0.0.1:" + std::to_string(port)});
  return client(std::move(args), input);
}

std::string node_text(unsigned id, int port) { return std::to_string(id) + "@127.0.0.1:" + std::to_string(port); }

// What a run said, for failure messages.
std::string shown(const RunResult& r) {
  return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\nstdout: " + r.out +
         "\nstderr: " + r.err;
}

// A failed run says what failed in exactly one line on standard error; a
// successful one says nothing there (a sanitizer report would show here).
void expect_stderr_fits(const RunResult& r) {
  if (r.status == 0) {
    EXPECT_EQ("", r.err) << shown(r);
  } else {
    ASSERT_FALSE(r.err.empty()) << shown(r);
    EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << "not one line: " << shown(r);
    EXPECT_EQ(0u, r.err.rfind("nimbret: ", 0)) << shown(r);
  }
}

// Every byte but NUL.
std::string all_bytes() {
  std::string s;
  for (int c = 1; c < 256; ++c) s += static_cast<char>(c);
  return s;
}

Ring settled_ring(int base, std::size_t count) {
  Ring ring = start_ring(free_ports(base, count));
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, std::chrono::seconds(40))) << status_of(ring);
  return ring;
}

TEST(ClientOperations, PutGetRemoveThroughEitherNode) {
  Ring ring = settled_ring(31500, 2);
  struct Step {
    std::vector<std::string> args;
    std::size_t via;  // the node asked
    int status;
    std::string out;
  };
  const std::vector<Step> steps = {
      {{"get", "colour"}, 0, 1, ""},
      {{"put", "colour", "blue"}, 0, 0, ""},
      {{"get", "colour"}, 1, 0, "blue"},
      {{"get", "colour"}, 0, 0, "blue"},
      {{"put", "colour", "green"}, 1, 0, ""},
      {{"get", "colour"}, 0, 0, "green"},
      {{"remove", "colour"}, 1, 0, ""},
      {{"get", "colour"}, 0, 1, ""},
      {{"get", "colour"}, 1, 1, ""},
      {{"remove", "colour"}, 0, 1, ""},
      {{"get", "never-put"}, 1, 1, ""},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + s.args[0] + " via node " + std::to_string(s.via));
    RunResult r = client_at(ring[s.via]->port(), s.args);
    EXPECT_EQ(s.status, r.status) << shown(r);
    EXPECT_EQ(s.out, r.out);
    expect_stderr_fits(r);
  }
}

TEST(ClientOperations, ValuesAndKeysComeBackByteForByte) {
  Ring ring = settled_ring(31550, 2);
  std::string highKey;
  for (int c = 0x80; c < 0x100; ++c) highKey += static_cast<char>(c);
  struct Pair {
    std::string key, value;
  };
  const std::vector<Pair> pairs = {
      {"plain", "value"},
      {"with space", "  two words  and gaps "},
      {"lines", "line one\nline two\n\n"},
      {"a&b=c", "x&y=z&key=other"},
      {"100%", "%41%zz%"},
      {"1+1", "a+b + c"},
      {"quotes\"'", "\"double\" and 'single'"},
      {"escapes\\_", "back\\slash \\_ \\n \\t"},  // the store's own escapes
      {"null", "null"},  // the original /get would read it as absent
      {"-k", "-v --w"},   // after the command, words are operands
      {"empty", ""},
      {"all bytes", all_bytes()},
      {highKey, "tab\there, cr\r"},
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    SCOPED_TRACE("pair " + std::to_string(i));
    RunResult put = client_at(ring[i % 2]->port(), {"put", p.key, p.value});
    ASSERT_EQ(0, put.status) << shown(put);
    expect_stderr_fits(put);
    RunResult got = client_at(ring[(i + 1) % 2]->port(), {"get", p.key});
    EXPECT_EQ(0, got.status) << shown(got);
    EXPECT_EQ(p.value, got.out);
    expect_stderr_fits(got);
    // The node itself holds what was put, not a form the client undoes.
    EXPECT_EQ("=" + p.value, ring[0]->request("/fetch?key=" + url_encode(p.key)).value_or("(no reply)"));
  }

  // A value from standard input: every byte of it, newlines included.
  const std::string input = all_bytes() + "\n" + all_bytes() + "\n\n";
  RunResult put = client_at(ring[0]->port(), {"put", "from stdin", "-"}, input);
  ASSERT_EQ(0, put.status) << shown(put);
  RunResult got = client_at(ring[1]->port(), {"get", "from stdin"});
  EXPECT_EQ(0, got.status) << shown(got);
  EXPECT_EQ(input, got.out);

  // A NUL byte is refused before anything is sent, and nothing is stored.
  RunResult nul = client_at(ring[0]->port(), {"put", "with nul", "-"}, std::string("a\0b", 3));
  EXPECT_EQ(2, nul.status) << shown(nul);
  expect_stderr_fits(nul);
  RunResult none = client_at(ring[1]->port(), {"get", "with nul"});
  EXPECT_EQ(1, none.status) << shown(none);
}

TEST(ClientUsage, ErrorsExitTwoWithOneLineAndHelpExitsZero) {
  // Nothing listens here, so a case that reached for the node would exit 3.
  const std::string node = "127.0.0.1:" + std::to_string(free_ports(31650, 1)[0]);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"put"},
      {"put", "k"},
      {"put", "k", "v", "extra"},
      {"get"},
      {"get", "a", "b"},
      {"remove"},
      {"status", "x"},
      {"ring", "x"},
      {"id", "127.0.0.1"},
      {"id", "127.0.0.1", "0"},
      {"id", "127.0.0.1", "65536"},
      {"id", "127.0.0.1", "12x"},
      {"id", "", "12345"},
      {"-n"},
      {"-n", node},
      {"-n", "nocolon", "get", "k"},
      {"-n", ":12345", "get", "k"},
      {"-n", "host:0", "get", "k"},
      {"-n", "host:99999", "get", "k"},
      {"-x", "get", "k"},
      {"-n", node, "put", "k", std::string(9000, 'v')},
      {"-n", node, "get", std::string(3000, '%')},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += " [" + a.substr(0, 20) + "]";
    SCOPED_TRACE("nimbret" + joined);
    RunResult r = client(args);
    EXPECT_EQ(2, r.status) << shown(r);
    EXPECT_EQ("", r.out);
    expect_stderr_fits(r);
  }
  RunResult tooLong = client({"-n", node, "put", "k", "-"}, std::string(100000, 'v'));
  EXPECT_EQ(2, tooLong.status) << shown(tooLong);

  RunResult help = client({"--help"});
  EXPECT_EQ(0, help.status) << shown(help);
  EXPECT_EQ("", help.err);
  for (const char* word : {"Usage:", "put KEY VALUE", "get KEY", "remove KEY", "status", "ring", "id ADDRESS PORT",
                           "-n HOST:PORT"}) {
    EXPECT_NE(std::string::npos, help.out.find(word)) << word;
  }
  EXPECT_EQ(help.out, client({"-h"}).out);
}

TEST(ClientUnreachable, NoNodeExitsThreeWithOneLine) {
  const int port = free_ports(31700, 1)[0];  // claimed, and nothing listens on it
  const std::vector<std::vector<std::string>> cases = {
      {"get", "k"}, {"put", "k", "v"}, {"remove", "k"}, {"status"}, {"ring"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    RunResult r = client_at(port, args);
    EXPECT_EQ(3, r.status) << shown(r);
    EXPECT_EQ("", r.out);
    expect_stderr_fits(r);
    EXPECT_NE(std::string::npos, r.err.find("127.0.0.1:" + std::to_string(port))) << r.err;
  }

  // A node that takes the connection and never answers: bounded, then 3.
  const int silent = free_ports(31720, 1)[0];
  const int fd = listen_on_loopback(silent);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  RunResult r = client_at(silent, {"get", "k"});
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_EQ(3, r.status) << shown(r);
  expect_stderr_fits(r);
  EXPECT_LT(took, scaled(std::chrono::seconds(15)));
}

TEST(ClientRing, IdStatusAndRingOnThreeNodes) {
  Ring ring = settled_ring(31600, 3);
  ASSERT_TRUE(ring_is_correct(ring)) << status_of(ring);

  // The nodes in ring order, each with its own text as its peers name it.
  std::vector<const NodeProcess*> order;
  for (const auto& n : ring) order.push_back(n.get());
  std::sort(order.begin(), order.end(), [](const NodeProcess* a, const NodeProcess* b) { return a->id() < b->id(); });

  for (std::size_t i = 0; i < order.size(); ++i) {
    const NodeProcess& n = *order[i];
    SCOPED_TRACE("node " + std::to_string(n.port()));
    const NodeProcess& pred = *order[(i + order.size() - 1) % order.size()];
    const NodeProcess& succ = *order[(i + 1) % order.size()];
    // The successor list is taken from the successor every round.
    const std::string succText = node_text(succ.id(), succ.port());
    EXPECT_TRUE(wait_until([&] { return n.request("/getsucclist").value_or("").rfind(succText + "\n", 0) == 0; },
                           std::chrono::seconds(20)));
    // The node names itself with the identifier `id` computes.
    const std::string self = n.request("/findsucc?id=" + std::to_string(n.id())).value_or("");
    RunResult id = client({"id", "127.0.0.1", std::to_string(n.port())});
    ASSERT_EQ(0, id.status) << shown(id);
    EXPECT_EQ(self, node_text(static_cast<unsigned>(std::stoul(id.out)), n.port()));
    EXPECT_EQ(std::to_string(n.id()) + "\n", id.out);

    RunResult status = client_at(n.port(), {"status"});
    EXPECT_EQ(0, status.status) << shown(status);
    expect_stderr_fits(status);
    for (const std::string& line :
         {"name: node" + std::to_string(n.port()), "identifier: " + std::to_string(n.id()),
          "address: 127.0.0.1:" + std::to_string(n.port()), "predecessor: " + node_text(pred.id(), pred.port()),
          "successor: " + succText}) {
      EXPECT_NE(std::string::npos, status.out.find(line + "\n")) << line << "\n" << status.out;
    }
    EXPECT_NE(std::string::npos, status.out.find("successor list: " + succText)) << status.out;

    // From any node, the walk lists all three in ring order, starting there.
    std::string expected;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const NodeProcess& m = *order[(i + k) % order.size()];
      expected += std::to_string(m.id()) + " 127.0.0.1:" + std::to_string(m.port()) + "\n";
    }
    RunResult walk = client_at(n.port(), {"ring"});
    EXPECT_EQ(0, walk.status) << shown(walk);
    EXPECT_EQ(expected, walk.out);
    expect_stderr_fits(walk);

    // The same as JSON documents.
    RunResult jsonStatus = client_at(n.port(), {"--json", "status"});
    EXPECT_EQ(0, jsonStatus.status) << shown(jsonStatus);
    EXPECT_EQ("{\"name\":\"node" + std::to_string(n.port()) + "\",\"identifier\":" + std::to_string(n.id()) +
                  ",\"address\":\"127.0.0.1:" + std::to_string(n.port()) + "\",\"predecessor\":\"" +
                  node_text(pred.id(), pred.port()) + "\",\"successor\":\"" + succText + "\",\"successor_list\":[\"" +
                  succText + "\"",
              jsonStatus.out.substr(0, jsonStatus.out.find(succText + "\"", jsonStatus.out.find("successor_list")) +
                                           succText.size() + 1));
    RunResult jsonWalk = client_at(n.port(), {"--json", "ring"});
    EXPECT_EQ(0, jsonWalk.status) << shown(jsonWalk);
    EXPECT_NE(std::string::npos, jsonWalk.out.find("\"consistent\":true,\"breaks\":[]}")) << jsonWalk.out;
    EXPECT_EQ(0u, jsonWalk.out.find("{\"nodes\":[{\"identifier\":" + std::to_string(n.id()) + ",")) << jsonWalk.out;
  }

  // Where a key lives: the node that holds its file, and copies on the two
  // nodes after it (three copies in all, the default).
  ASSERT_EQ(0, client_at(order[0]->port(), {"put", "colour", "blue"}).status);
  const NodeProcess* holder = nullptr;
  for (const NodeProcess* n : order) {
    if (n->storedKeys() == std::vector<std::string>{"colour"}) holder = n;
  }
  ASSERT_NE(nullptr, holder);
  std::size_t at = 0;
  while (order[at] != holder) ++at;
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string list = holder->request("/getsucclist").value_or("");
        return std::count(list.begin(), list.end(), '\n') == 2;
      },
      std::chrono::seconds(20)));
  const NodeProcess& first = *order[(at + 1) % 3];
  const NodeProcess& second = *order[(at + 2) % 3];
  RunResult where = client_at(order[1]->port(), {"locate", "colour"});
  EXPECT_EQ(0, where.status) << shown(where);
  EXPECT_EQ("key: \"colour\"\nidentifier: " + std::to_string(getIntSHA1("colour")) +
                "\nresponsible: " + node_text(holder->id(), holder->port()) + "\ncopies: " +
                node_text(first.id(), first.port()) + " " + node_text(second.id(), second.port()) + "\n",
            where.out);
  RunResult whereJson = client_at(order[2]->port(), {"--json", "locate", "colour"});
  EXPECT_EQ("{\"key\":\"colour\",\"identifier\":" + std::to_string(getIntSHA1("colour")) + ",\"responsible\":\"" +
                node_text(holder->id(), holder->port()) + "\",\"copies\":[\"" + node_text(first.id(), first.port()) +
                "\",\"" + node_text(second.id(), second.port()) + "\"]}\n",
            whereJson.out);
}

// Stand-ins that answer as three nodes of the original protocol whose
// pointers a fault left wrong: the walk from the first meets the others in
// the order `walk`, and each names the predecessor `pred` gives it.
struct FakeRing {
  std::vector<int> ports;
  std::vector<unsigned> ids;
  std::vector<std::unique_ptr<FakePeer>> peers;
  std::string text(std::size_t i) const { return node_text(ids[i], ports[i]); }

  FakeRing(int base, const std::vector<std::size_t>& successor, const std::vector<std::size_t>& pred) {
    ports = free_ports(base, 3);
    std::sort(ports.begin(), ports.end(), [](int a, int b) { return node_id(a) < node_id(b); });
    for (int p : ports) ids.push_back(node_id(p));
    for (std::size_t i = 0; i < 3; ++i) peers.push_back(std::make_unique<FakePeer>(ports[i]));
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string self = text(i), succ = text(successor[i]), before = text(pred[i]);
      const std::string own = "id=" + std::to_string(ids[i]) + "&";
      // Its own identifier is its own; every other one its successor's.
      peers[i]->answer("/findsucc", [self, succ, own](const std::string& t) {
        return t.find(own) != std::string::npos ? self : succ;
      });
      peers[i]->answer("/getpred", [before](const std::string&) { return before; });
    }
  }
};

TEST(ClientRing, AWalkThatIsNotConsistentExitsFive) {
  // In order, each the predecessor of the next: consistent.
  FakeRing right(31900, {1, 2, 0}, {2, 0, 1});
  RunResult ok = client_at(right.ports[0], {"ring"});
  EXPECT_EQ(0, ok.status) << shown(ok);

  // The first node names the third as its successor, the third the second:
  // the walk comes back, but goes round the circle twice, and the
  // predecessors disagree with it.
  FakeRing twice(31950, {2, 0, 1}, {1, 2, 0});
  RunResult bad = client_at(twice.ports[0], {"ring"});
  EXPECT_EQ(5, bad.status) << shown(bad);
  EXPECT_EQ(std::to_string(twice.ids[0]) + " 127.0.0.1:" + std::to_string(twice.ports[0]) + "\n" +
                std::to_string(twice.ids[2]) + " 127.0.0.1:" + std::to_string(twice.ports[2]) + "\n" +
                std::to_string(twice.ids[1]) + " 127.0.0.1:" + std::to_string(twice.ports[1]) + "\n",
            bad.out);
  EXPECT_NE(std::string::npos, bad.err.find("after " + twice.text(2) + " comes " + twice.text(1) + ", which lies before it"))
      << bad.err;
  EXPECT_NE(std::string::npos, bad.err.find("nimbret: the ring is not consistent (1 break)")) << bad.err;

  // In order, but the second node names the third as its predecessor.
  FakeRing wrongPred(32000, {1, 2, 0}, {2, 2, 1});
  RunResult pred = client_at(wrongPred.ports[0], {"ring"});
  EXPECT_EQ(5, pred.status) << shown(pred);
  EXPECT_NE(std::string::npos, pred.err.find(wrongPred.text(1) + " names " + wrongPred.text(2) +
                                             " as its predecessor, but the node before it is " + wrongPred.text(0)))
      << pred.err;
}

// The decoded argument `name` of a request target, read as a node reads it.
std::string argument(const std::string& target, const std::string& name) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return "(none)";
  return NIMBRET::DHT::UTILS::MONGOOSE::find_var(std::string_view(target).substr(q + 1), name).value_or("(none)");
}

std::vector<std::string> paths_of(const std::vector<std::string>& targets) {
  std::vector<std::string> paths;
  for (const auto& t : targets) paths.push_back(t.substr(0, t.find('?')));
  return paths;
}

TEST(ClientFallback, FramedRepliesAndOriginalFormsOfAFakePeer) {
  const int port = free_ports(31800, 1)[0];
  const std::string key = "k &=%+\"'\n";
  const std::string value = "v &=%+\"'\n\x01\xff";
  struct Case {
    std::string name;
    std::map<std::string, std::string> replies;  // by path; other paths answer 404
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> paths;  // asked, in order
    std::string err;                 // found in the stderr line
  };
  const std::vector<Case> cases = {
      {"store done", {{"/store", "+"}}, {"put", key, value}, 0, "", {"/store"}, ""},
      {"store refused", {{"/store", "!the disk is full"}}, {"put", key, value}, 4, "", {"/store"}, "the disk is full"},
      {"store unanswered", {{"/store", ""}}, {"put", key, value}, 4, "", {"/store"}, "without an answer"},
      {"fetch found", {{"/fetch", "=" + value}}, {"get", key}, 0, value, {"/fetch"}, ""},
      {"fetch empty value", {{"/fetch", "="}}, {"get", key}, 0, "", {"/fetch"}, ""},
      {"fetch absent", {{"/fetch", "-"}}, {"get", key}, 1, "", {"/fetch"}, "no such key"},
      {"fetch refused", {{"/fetch", "!no route to the key"}}, {"get", key}, 4, "", {"/fetch"}, "no route to the key"},
      {"fetch unreadable", {{"/fetch", "what?"}}, {"get", key}, 4, "", {"/fetch"}, "could not be read"},
      {"erase done", {{"/erase", "+"}}, {"remove", key}, 0, "", {"/erase"}, ""},
      {"erase absent", {{"/erase", "!no such key"}}, {"remove", key}, 1, "", {"/erase"}, "no such key"},
      {"put done", {{"/put", ""}}, {"put", key, value}, 0, "", {"/store", "/put"}, ""},
      {"put refused", {{"/put", "error: the disk is full"}}, {"put", key, value}, 4, "", {"/store", "/put"},
       "the disk is full"},
      {"get found", {{"/get", value}}, {"get", key}, 0, value, {"/fetch", "/get"}, ""},
      {"get null", {{"/get", "null"}}, {"get", key}, 1, "", {"/fetch", "/get"}, "no such key"},
      {"removekey done", {{"/removekey", ""}}, {"remove", key}, 0, "", {"/erase", "/removekey"}, ""},
      {"removekey absent", {{"/removekey", "error: no such key"}}, {"remove", key}, 1, "", {"/erase", "/removekey"},
       "no such key"},
      {"not a node", {}, {"get", key}, 4, "", {"/fetch", "/get"}, "404"},
      {"stats unreadable", {{"/stats", "HTTP/1.1 200 OK\r\n\r\n{\"id\":"}}, {"status"}, 4, "", {"/stats"},
       "could not be read"},
      {"stats with escapes and members it does not show",
       {{"/stats", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                   "{\"name\":\"n\\u00e9 \\\"q\\\"\", \"id\":5,\"address\":\"127.0.0.1\",\"port\":1234,"
                   "\"more\":{\"a\":[1,{\"b\":\"}]\"}]},\"predecessor\":\"3@127.0.0.1:1\",\"successor\":\"9@127.0.0.1:2\","
                   "\"successor_list\":[\"9@127.0.0.1:2\",\"3@127.0.0.1:1\"],\"fingers\":[]}\n"}},
       {"status"}, 0,
       "name: n\xe9 \"q\"\nidentifier: 5\naddress: 127.0.0.1:1234\npredecessor: 3@127.0.0.1:1\n"
       "successor: 9@127.0.0.1:2\nsuccessor list: 9@127.0.0.1:2 3@127.0.0.1:1\n",
       {"/stats"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> targets;
    RunResult r;
    {
      FakePeer peer(port);
      for (const auto& [path, reply] : c.replies) {
        const std::string text = reply;
        peer.answer(path, [text](const std::string&) { return text; });
      }
      r = client_at(port, c.args);
      targets = peer.targets();
    }
    EXPECT_EQ(c.status, r.status) << shown(r);
    EXPECT_EQ(c.out, r.out);
    expect_stderr_fits(r);
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    EXPECT_EQ(c.paths, paths_of(targets));
    // Every form carries the key (and the value) as the node decodes them.
    for (const std::string& t : targets) {
      if (t == "/stats") continue;
      EXPECT_EQ(key, argument(t, "key")) << t;
      if (c.args[0] == "put") {
        EXPECT_EQ(value, argument(t, "value")) << t;
      }
    }
  }
}

TEST(ClientFallback, StatusAndRingOfOriginalNodes) {
  const std::vector<int> ports = free_ports(31850, 3);
  std::vector<unsigned> ids;
  for (int p : ports) ids.push_back(node_id(p));
  // Nodes of the original protocol: no /stats, /findsucc names the node
  // itself for its own identifier and `next` for any other, and /getpred
  // names `next` too (a ring of two).
  auto original = [&](std::size_t i, const std::string& next) {
    auto peer = std::make_unique<FakePeer>(ports[i]);
    const std::string self = node_text(ids[i], ports[i]);
    const std::string own = "/findsucc?id=" + std::to_string(ids[i]) + "&";
    peer->answer("/findsucc", [self, own, next](const std::string& t) { return t.rfind(own, 0) == 0 ? self : next; });
    peer->answer("/getpred", [next](const std::string&) { return next; });
    return peer;
  };

  {
    auto a = original(0, node_text(ids[1], ports[1]));
    auto b = original(1, node_text(ids[0], ports[0]));
    RunResult status = client_at(ports[0], {"status"});
    EXPECT_EQ(0, status.status) << shown(status);
    for (const std::string& line :
         {"identifier: " + std::to_string(ids[0]), "predecessor: " + node_text(ids[1], ports[1]),
          "successor: " + node_text(ids[1], ports[1])}) {
      EXPECT_NE(std::string::npos, status.out.find(line + "\n")) << line << "\n" << status.out;
    }
    EXPECT_EQ(std::vector<std::string>({"/stats", "/getpred", "/findsucc"}), paths_of(a->targets()));
    EXPECT_EQ(std::to_string((ids[0] + 1) % 513), argument(a->targets().back(), "id"));

    RunResult walk = client_at(ports[1], {"ring"});
    EXPECT_EQ(0, walk.status) << shown(walk);
    EXPECT_EQ(std::to_string(ids[1]) + " 127.0.0.1:" + std::to_string(ports[1]) + "\n" + std::to_string(ids[0]) +
                  " 127.0.0.1:" + std::to_string(ports[0]) + "\n",
              walk.out);
    expect_stderr_fits(walk);
  }
  {
    // The ring names a node that does not answer (nothing listens on its
    // port): the walk lists what it found and stops there.
    auto a = original(0, node_text(ids[2], ports[2]));
    RunResult walk = client_at(ports[0], {"ring"});
    EXPECT_EQ(4, walk.status) << shown(walk);
    EXPECT_EQ(std::to_string(ids[0]) + " 127.0.0.1:" + std::to_string(ports[0]) + "\n" + std::to_string(ids[2]) +
                  " 127.0.0.1:" + std::to_string(ports[2]) + "\n",
              walk.out);
    expect_stderr_fits(walk);
    EXPECT_NE(std::string::npos, walk.err.find(node_text(ids[2], ports[2]))) << walk.err;
  }
}

}  // namespace
