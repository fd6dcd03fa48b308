// A ring secret: the proof each request carries (made, checked, refused),
// the secret's file, and rings of real node processes whose members prove
// it while strangers change nothing, a secret rolled through a running
// ring, and peers whose replies are far too long.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbret/dht/core/transport/RingSecret.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "support/fake_peer.h"
#include "support/ring.h"

using namespace nimbret_test;
using NIMBRET::DHT::CORE::TRANSPORT::RingSecret;
using Verdict = RingSecret::Verdict;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Both secrets are 32 bytes, well past the 10-byte text that the file test shows being refused as
// too short.
const std::string kSecretA = "first ring secret, 32 bytes long";
const std::string kSecretB = "second ring secret, also longish";

// Gives wall-clock milliseconds since the epoch, the scale signAt takes its time of making on, so
// now_ms() - 61000 means a proof made 61 s ago.
int64_t now_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Checks a request target (and body) as a node receives it.
Verdict check(RingSecret& secret, const std::string& target, const std::string& body = "",
              const std::string& method = "POST") {
  // Splits at the first '?': "/store?key=k&checksum=x" gives the path "/store" and the query
  // "key=k&checksum=x"; with no '?', substr(0, npos) keeps the whole target and the query is
  // passed as null.
  const std::size_t mark = target.find('?');
  const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
  return secret.check(method, target.substr(0, mark), mark == std::string::npos ? nullptr : query.c_str(), body);
}

// Only the first occurrence is replaced, and text without `from` comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A secret file of `mode` in `dir`.
std::string secret_file(const TempDir& dir, const std::string& name, const std::string& text, mode_t mode = 0600) {
  dir.write(name, text);
  const std::string path = dir.path() + "/" + name;
  // The mode is set after writing, so the file ends with exactly `mode` whatever it was created
  // with.
  chmod(path.c_str(), mode);
  return path;
}

// --- The proof --------------------------------------------------------------

TEST(RingSecretProof, TakesItsOwnProofOnceAndNothingElse) {
  RingSecret a(kSecretA, "", seconds(60));
  RingSecret other(kSecretB, "", seconds(60));
  // The checksum=0 in the design is a placeholder that sign puts the proof in place of, keeping
  // the other arguments in front of it.
  const std::string design = "/store?key=k&value=v&checksum=0";
  const std::string made = a.sign("POST", design, "");
  EXPECT_EQ(0u, made.find("/store?key=k&value=v&checksum=")) << made;
  EXPECT_EQ(std::string::npos, made.find("checksum=0&")) << made;
  // The first check takes the proof and remembers its nonce, so the identical request after it is
  // a replay.
  EXPECT_EQ(Verdict::kTaken, check(a, made));
  EXPECT_EQ(Verdict::kReplayed, check(a, made)) << "the same request twice";
  // A target without arguments gets the proof as its only one.
  EXPECT_EQ(Verdict::kTaken, check(a, a.sign("POST", "/getpred", "")));

  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string method;
    Verdict verdict;
  };
  // Taken once so that the plus and minus 61 s cases are measured from the same instant against
  // the 60 s window.
  const int64_t now = now_ms();
  const std::vector<Case> cases = {
      {"no proof", "/store?key=k&value=v", "", "POST", Verdict::kMissing},
      {"the design's checksum=0", design, "", "POST", Verdict::kMissing},
      {"a value changed", replaced(a.sign("POST", design, ""), "value=v", "value=w"), "", "POST", Verdict::kWrong},
      {"an argument after the proof", a.sign("POST", design, "") + "&value=w", "", "POST", Verdict::kWrong},
      {"an argument before the others", replaced(a.sign("POST", design, ""), "?", "?back=1&"), "", "POST",
       Verdict::kWrong},
      {"another path", replaced(a.sign("POST", design, ""), "/store", "/erase"), "", "POST", Verdict::kWrong},
      {"another method", a.sign("POST", design, ""), "", "GET", Verdict::kWrong},
      {"a body added", a.sign("POST", design, ""), "key=x", "POST", Verdict::kWrong},
      {"another secret", other.sign("POST", design, ""), "", "POST", Verdict::kWrong},
      {"not a proof", "/store?key=k&checksum=12-ab-cd", "", "POST", Verdict::kWrong},
      {"made 61 s ago", a.signAt("POST", design, "", now - 61000), "", "POST", Verdict::kOutsideWindow},
      {"made 61 s ahead", a.signAt("POST", design, "", now + 61000), "", "POST", Verdict::kOutsideWindow},
  };
  // Indexed by the verdict's value, so counts[kWrong] ends at the table's eight wrong cases that
  // the refusal counter must match.
  int counts[RingSecret::kVerdicts] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.verdict, check(a, c.target, c.body, c.method)) << c.target;
    ++counts[static_cast<int>(c.verdict)];
  }
  // Two missing proofs come from the table ("no proof" and the unsigned design); the one replay
  // was counted back at the replayed request, since the counters accumulate on `a`.
  EXPECT_EQ(2u, a.refused(Verdict::kMissing));
  EXPECT_EQ(static_cast<uint64_t>(counts[static_cast<int>(Verdict::kWrong)]), a.refused(Verdict::kWrong));
  EXPECT_EQ(2u, a.refused(Verdict::kOutsideWindow));
  EXPECT_EQ(1u, a.refused(Verdict::kReplayed));
  // A proof made within the window, a little behind or ahead, is taken.
  EXPECT_EQ(Verdict::kTaken, check(a, a.signAt("POST", design, "", now - 30000)));
  EXPECT_EQ(Verdict::kTaken, check(a, a.signAt("POST", design, "", now + 30000)));
}

TEST(RingSecretProof, APreviousSecretIsTakenButNeverSent) {
  RingSecret old(kSecretA, "", seconds(60));
  // Sends with kSecretB and also takes kSecretA as its previous secret.
  RingSecret rolled(kSecretB, kSecretA, seconds(60));
  EXPECT_EQ(Verdict::kTaken, check(rolled, old.sign("POST", "/getpred?checksum=0", "")));
  EXPECT_EQ(Verdict::kTaken, check(rolled, rolled.sign("POST", "/getpred?checksum=0", "")));
  // `old` knows only kSecretA, so its refusal shows that `rolled` signs with the current secret
  // alone.
  EXPECT_EQ(Verdict::kWrong, check(old, rolled.sign("POST", "/getpred?checksum=0", "")));
}

TEST(RingSecretProof, RemembersNoncesInBoundedMemoryAndStillRefusesReplays) {
  RingSecret a(kSecretA, "", seconds(60));
  const std::string first = a.sign("POST", "/getpred", "");
  ASSERT_EQ(Verdict::kTaken, check(a, first));
  // More requests within the window than the memory holds.
  for (std::size_t i = 0; i < RingSecret::kMaxNonces + 100; ++i) {
    ASSERT_EQ(Verdict::kTaken, check(a, a.sign("POST", "/getpred", ""))) << i;
  }
  // The first nonce is no longer held, yet it is still refused as a replay and not taken again.
  EXPECT_EQ(Verdict::kReplayed, check(a, first)) << "forgotten, but older than what is remembered";
  EXPECT_EQ(Verdict::kTaken, check(a, a.sign("POST", "/getpred", "")));
}

TEST(RingSecretFiles, ASecretFileMustBePrivateAndLongEnough) {
  TempDir dir;
  // A real directory at "sub", so that load meets something that exists but is no regular file.
  mkdir((dir.path() + "/sub").c_str(), 0700);
  struct Case {
    const char* name;
    std::string path;
    const char* problem;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"missing", dir.path() + "/none", "cannot be read"},
      {"short", secret_file(dir, "short", "0123456789\n"), "holds 10 bytes"},
      {"readable by others", secret_file(dir, "open", kSecretA, 0644), "others than its owner and group"},
      {"a directory", dir.path() + "/sub", "is not a regular file"},
      {"its group may read it", secret_file(dir, "group", kSecretA + "\n", 0640), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    std::shared_ptr<RingSecret> s = RingSecret::load(c.path, "", seconds(60), &problem);
    // An empty problem marks the case that must load.
    if (*c.problem == '\0') {
      ASSERT_TRUE(s) << problem;
      // The line break is not part of the secret.
      RingSecret same(kSecretA, "", seconds(60));
      EXPECT_EQ(Verdict::kTaken, check(same, s->sign("POST", "/getpred", "")));
      continue;
    }
    EXPECT_FALSE(s);
    // Each refusal names the setting, the path and the reason in the form "ring_secret_file
    // <path>: <reason>", and the check below requires that it never holds the secret's text.
    EXPECT_NE(std::string::npos, problem.find("ring_secret_file " + c.path + ": " + c.problem)) << problem;
    EXPECT_EQ(std::string::npos, problem.find(kSecretA)) << problem;
  }
}

// --- Rings with a secret ----------------------------------------------------

// The settings of a node with the secret in `file` (and `previous`).
NodeSetup with_secret(const std::string& file, const std::string& previous = "") {
  NodeSetup setup;
  std::string settings = "ring_secret_file = " + file + "\n";
  // The previous-secret line is written only when a previous file is given.
  if (!previous.empty()) settings += "ring_secret_previous_file = " + previous + "\n";
  setup.files = {{"settings.conf", settings}};
  return setup;
}

// Every node started with `setup`, the first one joining through the
// second (which is not up yet; it stays alone, and rejoins that way when
// it is restarted).
Ring secret_ring(const std::vector<int>& ports, const NodeSetup& setup) {
  Ring ring;
  // The first node's bootstrap is ports[1], whose process is not running yet; every later node
  // joins through ports[0].
  ring.push_back(std::make_unique<NodeProcess>(ports[0], ports[1], std::vector<std::string>{}, setup));
  for (std::size_t i = 1; i < ports.size(); ++i) {
    ring.push_back(std::make_unique<NodeProcess>(ports[i], ports[0], std::vector<std::string>{}, setup));
  }
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20)))) << status_of(ring);
  return ring;
}

RunResult client_with(const std::string& secretFile, int port, std::vector<std::string> args) {
  // Runs the client through env so that it reads the secret from NIMBRET_SECRET_FILE, with "/" as
  // its working directory.
  std::vector<std::string> argv = {"/usr/bin/env", "NIMBRET_SECRET_FILE=" + secretFile, NIMBRET_CLIENT_BINARY, "-n",
                                   "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, "/");
}

uint64_t copies_in(const Ring& ring) {
  uint64_t sum = 0;
  for (const auto& n : ring) {
    // A stopped node is skipped, and a stat that cannot be read counts as 0.
    if (n->running()) sum += stats_number(n->port(), "replicas").value_or(0);
  }
  return sum;
}

// Requests the ring's nodes refused, summed from /metrics.
uint64_t refused_in(const Ring& ring) {
  uint64_t sum = 0;
  for (const auto& n : ring) {
    const std::string metrics = n->request("/metrics").value_or("");
    for (std::size_t at = metrics.find("\nnimbret_requests_refused_total{"); at != std::string::npos;
         at = metrics.find("\nnimbret_requests_refused_total{", at + 1)) {
      const std::size_t value = metrics.find("} ", at);
      sum += std::stoull(metrics.substr(value + 2));
    }
  }
  return sum;
}

// "(none)" stands for no reply at all, so it can never equal a stored value such as "=v1".
std::string fetch(const NodeProcess& n, const std::string& key) { return n.request("/fetch?key=" + key).value_or("(none)"); }

// Ends the secret's use by the helpers when a test ends.
struct SecretInUse {
  explicit SecretInUse(std::shared_ptr<RingSecret> s) { use_ring_secret(std::move(s)); }
  ~SecretInUse() { use_ring_secret(nullptr); }
};

TEST(SecretRing, ItsMembersWorkAsBefore) {
  TempDir dir;
  // Mode 0640 and a trailing line break, both of which the file test shows are accepted.
  const std::string file = secret_file(dir, "secret", kSecretA + "\n", 0640);
  SecretInUse helpers(std::make_shared<RingSecret>(kSecretA, "", seconds(60)));
  const std::vector<int> ports = free_ports(29500, 4);
  Ring ring = secret_ring({ports[0], ports[1], ports[2]}, with_secret(file));
  const int kKeys = 12;
  for (int i = 0; i < kKeys; ++i) {
    // Puts are spread over the three nodes in turn by i % 3.
    RunResult r = client_with(file, ports[i % 3], {"put", key_name(i), "v" + std::to_string(i)});
    ASSERT_EQ(0, r.status) << r.err;
  }
  // With 12 keys the three nodes should together hold 24 replicas, two for each key.
  EXPECT_TRUE(wait_until([&] { return copies_in(ring) == 2u * kKeys; }, scaled(seconds(15)))) << copies_in(ring);
  auto everyone_reads_all = [&] {
    for (int i = 0; i < kKeys; ++i) {
      for (const auto& n : ring) {
        // A stored value reads back as "=" followed by the value.
        if (n->running() && fetch(*n, key_name(i)) != "=v" + std::to_string(i)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(everyone_reads_all());
  // A join (with a hand-over), a leave and a crash.
  ring.push_back(std::make_unique<NodeProcess>(ports[3], ports[1], std::vector<std::string>{}, with_secret(file)));
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20)))) << status_of(ring);
  // A SIGTERM must end the node with exit status 0; the SIGKILL below is a crash, so its status is
  // not checked.
  EXPECT_EQ(0, ring[2]->stop(SIGTERM));
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20)))) << status_of(ring);
  ring[3]->stop(SIGKILL);
  EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20)))) << status_of(ring);
  EXPECT_TRUE(wait_until(everyone_reads_all, scaled(seconds(15))));
  RunResult got = client_with(file, ports[1], {"get", key_name(3)});
  EXPECT_EQ(0, got.status) << got.err;
  EXPECT_EQ("v3", got.out);
  RunResult walk = client_with(file, ports[0], {"ring"});
  EXPECT_EQ(0, walk.status) << walk.err;
  // Members always carry the shared secret, so no node may have refused any request during the
  // joins, leaves and crash.
  EXPECT_EQ(0u, refused_in(ring)) << "members refused one another";
}

TEST(SecretRing, StrangersChangeNothing) {
  TempDir dir;
  const std::string file = secret_file(dir, "secret", kSecretA);
  auto member = std::make_shared<RingSecret>(kSecretA, "", seconds(60));
  SecretInUse helpers(member);
  const std::vector<int> ports = free_ports(29600, 4);
  Ring ring = secret_ring({ports[0], ports[1], ports[2]}, with_secret(file));
  const std::string key = key_name(0);
  // Stored through the helpers, which sign it with the member secret, so "+" means it was taken.
  ASSERT_EQ("+", ring[0]->request("/store?key=" + key + "&value=good").value_or("?"));
  ASSERT_TRUE(wait_until([&] { return copies_in(ring) == 2; }, scaled(seconds(10))));
  // A node text for ports[3], where no node runs, used to try to redirect the ring's pointers.
  const std::string fake = std::to_string(node_id(ports[3])) + "@127.0.0.1:" + std::to_string(ports[3]);

  const std::vector<std::string> requests = {
      "/put?key=" + key + "&value=evil",      "/store?key=" + key + "&value=evil", "/removekey?key=" + key,
      "/erase?key=" + key,                    "/replica?key=" + key_name(1) + "&value=boo&version=1",
      "/unreplica?key=" + key,                "/setsucc?successor=" + fake,        "/setpred?predecessor=" + fake,
      "/notif?node=" + fake,                  "/get?key=" + key,                   "/fetch?key=" + key,
      "/getlocal?key=" + key,                 "/getcopy?key=" + key,               "/findsucc?id=1",
      "/getsucclist",                         "/data/" + key,
  };
  RingSecret stranger(kSecretB, "", seconds(60));
  // Two minutes back, twice the 60 s window.
  const int64_t longAgo = now_ms() - 120000;
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> form;
  } manners[] = {
      {"without a proof", [](const std::string& t) { return t; }},
      {"with another secret", [&](const std::string& t) { return stranger.sign("POST", t, ""); }},
      {"with a proof two minutes old", [&](const std::string& t) { return member->signAt("POST", t, "", longAgo); }},
  };
  // Clearing the helpers' secret means the formed targets are sent exactly as built, proof or not.
  use_ring_secret(nullptr);  // the strangers' requests go as they are
  std::size_t sent = 0;
  for (const auto& manner : manners) {
    for (const std::string& request : requests) {
      for (const auto& n : ring) {
        SCOPED_TRACE(std::string(manner.name) + ": " + request);
        const std::string reply = n->request(manner.form(request)).value_or("(none)");
        ++sent;
        // No reply may leak the stored value, whatever the path.
        EXPECT_EQ(std::string::npos, reply.find("good")) << reply;
        // rfind(prefix, 0) == 0 is a prefix test: /data/ must get a 401 status line, /fetch and
        // /store a reply starting with '!', and /get "null".
        if (request.rfind("/data/", 0) == 0) {
          EXPECT_EQ(0u, reply.find("HTTP/1.1 401 ")) << reply;
        } else if (request.rfind("/fetch", 0) == 0 || request.rfind("/store", 0) == 0) {
          EXPECT_EQ('!', reply[0]) << reply;
        } else if (request.rfind("/get?", 0) == 0) {
          EXPECT_EQ("null", reply);
        }
      }
    }
  }
  // A member's requests seen again by the node that took them.
  const std::string store = member->sign("POST", "/store?key=" + key + "&value=old", "");
  const std::string erase = member->sign("POST", "/erase?key=" + key, "");
  // A member's signed store sent unchanged is taken once; "good" is then put back so that a
  // successful replay would be visible as "old".
  ASSERT_EQ("+", ring[1]->request(store).value_or("?"));
  use_ring_secret(member);
  ASSERT_EQ("+", ring[1]->request("/store?key=" + key + "&value=good").value_or("?"));
  use_ring_secret(nullptr);
  EXPECT_EQ('!', ring[1]->request(store).value_or("?")[0]) << "a replayed put";
  ASSERT_EQ("+", ring[2]->request(erase).value_or("?"));
  // The same signed erase sent a second time to the node that took it is refused.
  EXPECT_EQ('!', ring[2]->request(erase).value_or("?")[0]) << "a replayed erase";
  use_ring_secret(member);
  ASSERT_EQ("+", ring[0]->request("/store?key=" + key + "&value=good").value_or("?"));

  EXPECT_TRUE(ring_is_correct(ring)) << status_of(ring);
  for (const auto& n : ring) {
    EXPECT_EQ("=good", fetch(*n, key)) << n->id();
    // "-" shows the refused /replica request left nothing behind for key_name(1).
    EXPECT_EQ("-", fetch(*n, key_name(1))) << n->id();
    EXPECT_NE(std::string::npos, n->err().find("refused a request for ")) << n->err();
    EXPECT_NE(std::string::npos, n->err().find(" from 127.0.0.1: ")) << n->err();
  }
  EXPECT_TRUE(wait_until([&] { return copies_in(ring) == 2; }, scaled(seconds(15)))) << copies_in(ring);
  // Every stranger request was refused, plus the two replays.
  EXPECT_GE(refused_in(ring), sent + 2);

  // A node with another secret cannot join.
  TempDir otherDir;
  const std::string otherFile = secret_file(otherDir, "secret", kSecretB);
  NodeProcess joiner(ports[3], ports[0], {}, with_secret(otherFile));
  // A node whose secret differs is refused by the ring and logs that it could not join, while the
  // ring stays as it was.
  EXPECT_TRUE(wait_until([&] { return joiner.err().find("could not join") != std::string::npos; },
                         scaled(seconds(20))))
      << joiner.err();
  EXPECT_TRUE(ring_is_correct(ring)) << status_of(ring);
}

// A new secret rolled through a running ring, one node at a time, in three
// passes (each node restarted in turn): take the new secret beside the
// current one, send the new one while taking the old, drop the old one.
// Puts and gets go on throughout, through a node that is not restarting.
TEST(SecretRing, ANewSecretIsRolledThroughWithoutAFailedOperation) {
  TempDir dir;
  const std::string a = secret_file(dir, "a", kSecretA);
  const std::string b = secret_file(dir, "b", kSecretB);
  auto clientSecret = std::make_shared<RingSecret>(kSecretA, "", seconds(60));
  SecretInUse helpers(clientSecret);
  const std::vector<int> ports = free_ports(29700, 3);
  Ring ring = secret_ring(ports, with_secret(a));

  std::mutex mu;
  std::shared_ptr<RingSecret> writerSecret = clientSecret;  // GUARDED_BY(mu)
  // -1 while no node is restarting; a roll sets it to the index it is stopping.
  std::atomic<int> restarting{-1};
  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, failed{0};
  std::vector<std::string> failures;  // GUARDED_BY(mu)
  // Held for each put and get, so a node is stopped only once no operation
  // that chose it is on its way.
  std::mutex operation;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      std::lock_guard<std::mutex> busy(operation);
      // Picks one of the two nodes other than the restarting one: with restarting = 1, even i
      // gives node 2 and odd i gives node 0; before any roll it alternates between nodes 0 and 1.
      const int via = (restarting.load() + 1 + i % 2) % 3;
      std::shared_ptr<RingSecret> s;
      {
        std::lock_guard<std::mutex> lock(mu);
        s = writerSecret;
      }
      const std::string key = key_name(i % 20);
      const std::string value = "v" + std::to_string(i);
      const std::string put = peer_request(ports[static_cast<std::size_t>(via)],
                                           s->sign("POST", "/store?key=" + key + "&value=" + value, ""))
                                  .value_or("(none)");
      const std::string got =
          peer_request(ports[static_cast<std::size_t>(via)], s->sign("POST", "/fetch?key=" + key, "")).value_or("(none)");
      // A put counts as done on "+" or on a reply starting with '*', and only when the same node
      // reads back the value just written.
      if ((put == "+" || put[0] == '*') && got == "=" + value) {
        ++done;
      } else {
        ++failed;
        std::lock_guard<std::mutex> lock(mu);
        failures.push_back(key + " via " + std::to_string(via) + ": put " + put + ", get " + got);
      }
    }
  });
  auto roll = [&](const std::string& settings) {
    for (int i = 0; i < 3; ++i) {
      // Set before taking the lock, so any operation begun after the lock is released picks
      // another node, while one already under way is waited for here.
      restarting = i;
      { std::lock_guard<std::mutex> wait(operation); }
      EXPECT_EQ(0, ring[static_cast<std::size_t>(i)]->stop(SIGTERM));
      // Truncated and rewritten while the node is stopped, so it restarts with only the new
      // settings.
      std::ofstream(ring[static_cast<std::size_t>(i)]->dir() + "/settings.conf", std::ios::trunc) << settings;
      ring[static_cast<std::size_t>(i)]->restart();
      EXPECT_TRUE(wait_until([&] { return ring_is_correct(ring); }, scaled(seconds(20)))) << status_of(ring);
      const int before = done;
      // Five more successful operations after each restart, nine restarts in all, so done must
      // pass 45.
      EXPECT_TRUE(wait_until([&] { return done >= before + 5; }, scaled(seconds(10))));
    }
  };
  // First pass: keep sending A and also take B. The second pass sends B while still taking A.
  roll("ring_secret_file = " + a + "\nring_secret_previous_file = " + b + "\n");
  roll("ring_secret_file = " + b + "\nring_secret_previous_file = " + a + "\n");
  {
    // Clients move to the new secret before the old one is dropped.
    std::lock_guard<std::mutex> lock(mu);
    writerSecret = std::make_shared<RingSecret>(kSecretB, "", seconds(60));
  }
  // The writer and the helpers both move to B, since the third pass drops A.
  use_ring_secret(std::make_shared<RingSecret>(kSecretB, "", seconds(60)));
  roll("ring_secret_file = " + b + "\n");
  stop = true;
  writer.join();
  std::lock_guard<std::mutex> lock(mu);
  // Held under mu, since `failures` is guarded by it.
  EXPECT_EQ(0, failed.load()) << failures.front();
  EXPECT_GT(done.load(), 45);
  // The old secret is refused now.
  use_ring_secret(std::make_shared<RingSecret>(kSecretA, "", seconds(60)));
  // A proof made with the dropped secret is refused, and a refused /get answers "null".
  EXPECT_EQ("null", ring[0]->request("/get?key=" + key_name(0)).value_or("?"));
}

// A peer that answers every request with megabytes, or with 100,000 lines,
// takes no more of a node's memory than its replies' limits once it is
// gone.
TEST(PeerReplies, AHugeReplyLeavesNoMemoryBehind) {
  const std::vector<int> ports = free_ports(29800, 2);
  // A single node alone; ports[1] will be a fake peer, not a node.
  NodeProcess node(ports[0]);
  const std::string fake = std::to_string(node_id(ports[1])) + "@127.0.0.1:" + std::to_string(ports[1]);
  // Idle footprint: after a few maintenance rounds.
  ASSERT_TRUE(wait_until([&] { return stats_number(node.port(), "maintenance_rounds").value_or(0) >= 8; },
                         scaled(seconds(20))));
  // Resident memory once a few maintenance rounds have run, the baseline for the final check.
  const long idle = resident_kib(node.pid());
  uint64_t asked = 0;
  {
    // Declared before the peer: its thread answers with them until it ends.
    const std::string megabytes(10u << 20, '7');
    std::string lines;
    for (int i = 0; i < 100000; ++i) lines += fake + "\n";
    // Declared after the replies it answers with, so the peer is destroyed first and its thread
    // ends before they go.
    FakePeer peer(ports[1]);
    for (const char* path : {"/getpred", "/notif", "/stabilize", "/peers", "/digest", "/copies", "/getcopy",
                             "/replica"}) {
      peer.answer(path, [&megabytes](const std::string&) { return megabytes; });
    }
    peer.answer("/findsucc", [&fake](const std::string&) { return fake; });
    peer.answer("/fetch", [&megabytes](const std::string&) { return "=" + megabytes; });
    peer.answer("/getsucclist", [&lines](const std::string&) { return lines; });
    peer.answer("/stabilize", [&lines](const std::string&) { return lines; });
    // Points both of the node's neighbours at the fake peer, whose replies are the huge ones.
    ASSERT_EQ("", node.request("/setsucc?successor=" + fake).value_or("?"));
    ASSERT_EQ("", node.request("/setpred?predecessor=" + fake).value_or("?"));
    EXPECT_TRUE(wait_until([&] { return peer.targets().size() >= 30; }, scaled(seconds(30))))
        << peer.targets().size();
    // A value of 10 MB is within what a value may be: read, passed on, and
    // given back.
    std::string key;
    // The first key whose owner among the node and the peer is the peer, so /get is answered from
    // the peer's 10 MiB fetch; the "=" marker is not part of the value's length.
    for (int i = 0; key.empty(); ++i) {
      if (owner_of({node.id(), node_id(ports[1])}, getIntSHA1(key_name(i))) == node_id(ports[1])) key = key_name(i);
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(10u << 20, node.request("/get?key=" + key).value_or("").size());
    }
    asked = peer.targets().size();
  }
  // The node gives the silent peer up and is alone again.
  EXPECT_TRUE(wait_until([&] { return node.successorId() == node.id(); }, scaled(seconds(30))));
  EXPECT_TRUE(wait_until([&] { return stats_number(node.port(), "maintenance_rounds").value_or(0) >= 8; },
                         scaled(seconds(5))));
  // Under a scaled run, freed memory is kept, so the measurement is skipped there.
  if (NIMBRET_TEST_TIME_SCALE > 1) GTEST_SKIP() << "a sanitizer keeps freed memory; measured in the release run";
  const long after = resident_kib(node.pid());
  // The node may keep at most 2048 KiB more than it did while idle.
  EXPECT_LE(after, idle + 2048) << "idle " << idle << " KiB, after " << asked << " huge replies " << after << " KiB";
}

}  // namespace
