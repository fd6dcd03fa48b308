// Real node processes on 127.0.0.1 for multi-node tests: each in its own
// working directory, output captured to files, always ended by its PID.
#ifndef NIMBRET_TESTS_SUPPORT_NODE_PROCESS_H
#define NIMBRET_TESTS_SUPPORT_NODE_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

#include "nimbret/dht/core/transport/RingSecret.h"

namespace nimbret_test {

#ifndef NIMBRET_TEST_TIME_SCALE
#define NIMBRET_TEST_TIME_SCALE 1
#endif
// A time bound of a test, stretched for sanitizer builds (their nodes run
// several times slower); the one place tests scale their bounds.
template <typename Duration>
Duration scaled(Duration d) {
  return d * NIMBRET_TEST_TIME_SCALE;
}

// Ring identifier of a node listening on 127.0.0.1 at `port`.
unsigned node_id(int port);

// A socket listening on 127.0.0.1:port (SO_REUSEADDR), or -1.
int listen_on_loopback(int port, int backlog = 16);

// Whether a listening socket could be bound to `port` right now.
bool port_is_free(int port);

// Claims `port` for this test process until it exits, when it is free and no
// other test process claimed it: tests run side by side and start their nodes
// some time after picking ports, so a bind check alone lets two of them pick
// the same port. A port this process claimed before is claimed again.
bool claim_port(int port);

// `count` free loopback ports from `base` on whose identifiers differ and
// are below 512 (so id + 1 is a valid lookup of the successor).
std::vector<int> free_ports(int base, std::size_t count);
// A free loopback port from `base` on (below the kernel's range of ports for
// outgoing connections) whose node takes identifier `id`.
int port_with_id(unsigned id, int base = 20000);

// A ring secret every later peer_request (and so every helper here)
// proves; null: none.
void use_ring_secret(std::shared_ptr<NIMBRET::DHT::CORE::TRANSPORT::RingSecret> secret);

// One POST of `target` to 127.0.0.1:port, read until the server closes
// (with the proof of the secret in use, if any). Nothing when the
// connection or the exchange failed.
std::optional<std::string> peer_request(int port, const std::string& target,
                                        std::chrono::milliseconds limit = std::chrono::seconds(15),
                                        const std::string& body = "");

// A reply and how long it took to come (or to fail).
struct TimedReply {
  std::optional<std::string> reply;
  std::chrono::milliseconds elapsed{0};
};
TimedReply timed_request(int port, const std::string& target,
                         std::chrono::milliseconds limit = std::chrono::seconds(15),
                         const std::string& body = "");

// A number field of the node's /stats document (the first one of that
// name), or nothing when the node did not answer or has no such field.
std::optional<uint64_t> stats_number(int port, const std::string& field);

// Whether `text` has the node text form "ID@ADDRESS:PORT".
bool is_node_text(const std::string& text);

// Number of threads of process `pid` (from /proc), or -1.
int thread_count(pid_t pid);
// Resident memory of process `pid` in KiB (from /proc), or -1.
long resident_kib(pid_t pid);

// A blocking socket connected to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// Polls `condition` every 100 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// How a node process is started beyond its options.
struct NodeSetup {
  // A command the node runs under (its last word is followed by the node's
  // argv), e.g. one that sets up a mount namespace and then execs "$@".
  std::vector<std::string> wrapper;
  // The node executable, when not this build's (e.g. one built for another
  // architecture, run under an emulator given as the wrapper).
  std::string binary;
  int umask = -1;  // the process umask, when not -1
  // Files to create below the node's directory before it starts.
  std::vector<std::pair<std::string, std::string>> files;
};

// SIGSTOP to `pid`, and waits until every one of its threads has stopped.
void pause_process(pid_t pid);

// Whether a node can be run in a mount namespace of its own (as root).
bool can_mount();
// Runs the node after `commands` (sh, in the node's directory) in a mount
// namespace of its own.
NodeSetup mounted(const std::string& commands);

class NodeProcess {
 public:
  // Starts build/nimbret-dht on 127.0.0.1:port in a fresh directory; joins
  // through `bootstrap_port` when it is not 0. Waits until the node answers.
  explicit NodeProcess(int port, int bootstrap_port = 0, std::vector<std::string> extra = {},
                       NodeSetup setup = {});
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  int port() const { return port_; }
  unsigned id() const { return node_id(port_); }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_.path(); }
  std::string dataDir() const { return dir_.path() + "/data"; }
  bool running() const { return pid_ > 0; }

  // The node's answer, as a peer would get it.
  std::optional<std::string> request(const std::string& target) const { return peer_request(port_, target); }
  unsigned predecessorId() const;
  unsigned successorId() const;
  std::vector<std::string> storedKeys() const;

  // Sends `sig` and waits (bounded) for the exit; returns the exit status
  // (128 + signal when killed), or -1 when it had to be killed.
  int stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string out() const;
  std::string err() const;

 // Starts the stopped node again with the same directory and options (its
  // output is appended to what it wrote before). Waits until it answers.
  void restart();
  // SIGSTOP and SIGCONT: a node that keeps its sockets and answers nothing.
  // pause returns once every thread of the node has stopped.
  void pause() const;
  void resume() const;

 private:
  void launch(bool append);

  int port_;
  TempDir dir_;
  std::vector<std::string> args_;
  int umask_ = -1;
  pid_t pid_ = -1;
};

}  // namespace nimbret_test

#endif  // NIMBRET_TESTS_SUPPORT_NODE_PROCESS_H
