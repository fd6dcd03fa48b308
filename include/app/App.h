// The application object: holds the node's configuration and drives the
// whole run of the process from its constructor. There is one per process,
// on the stack of main; Instance() reaches it from elsewhere.
#ifndef NIMBRET_APP_APP_H
#define NIMBRET_APP_APP_H

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbret/dht/core/node/Node.h"
#include "nimbret/events/EventManager.h"
#include "nimbret/utils/utils.h"
#include "nimbret/dht/core/protocols/chord/ChordNodeFwd.h"

namespace NIMBRET {
namespace DHT {

class App {
 public:
  // The whole run: settings, options, node, join, console. Returns only
  // when joining fails.
  App(int argc, char** argv);
  // Runs only after a failed join: releases the bootstrap descriptor and
  // destroys the node.
  ~App();

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Throws std::runtime_error when no App has been constructed yet.
  static App* Instance();
  // True once an App has begun its run.
  static bool exists() { return _instance.load() != nullptr; }

  // Leaves the ring (when a node exists) and ends the process with status 0.
  [[noreturn]] void perform_app_shutdown();

 private:
  // Copies the known keys of the settings file into the members.
  void applySettings(const std::map<std::string, std::string>& options);
  // Applies the command-line options in order; false when the usage text
  // must be shown ("-?", an unknown option, a missing argument).
  bool parseOptions(int argc, char** argv);
  // One warning for each unknown key and each value of the wrong kind, with
  // the file and line; the value is read as before all the same.
  void warnAboutSettings(const std::vector<NIMBRET::UTILS::ConfigLine>& settings) const;
  // --check-config: prints the values in effect (never a secret) and exits,
  // 1 when one cannot serve.
  [[noreturn]] void checkConfiguration();
  void printUsage(const char* program) const;
  // Hands enc_key and enc_iv to the value encryption. With encryption on,
  // a missing or wrong-length setting ends start-up with status 1.
  void configureEncryption();
  // Another node of the ring has this node's identifier: says so on stderr,
  // stops the node and ends the process with status 1.
  [[noreturn]] void refuseTakenIdentifier(const NIMBRET::DHT::CORE::NODE::Node& taken);
  // The operator's console on the main thread; never returns.
  [[noreturn]] void runConsole();

  std::unique_ptr<NIMBRET::DHT::CORE::NODE::Node> node;  // bootstrap peer, when joining
  std::atomic<NIMBRET::DHT::CORE::PROTOCOLS::CHORD::ChordNode*> chord{nullptr};
  std::string _backbone_addr = "localhost";
  int _backbone_port = 12345;
  std::string _chord_addr = "localhost";
  int _chord_port = 12345;
  bool _join_chord = false;
  bool _use_encryption = false;
  std::string _node_name = "nimbret_kelv";
  std::string _save_dir = ".";
  // Where the server listens (listen_addr); empty: the node's own address.
  std::string _listen_addr;
  bool _data_group_read = false;  // setting data_group_read: the data directory's group may read the pairs
  int _successor_list_size = 3;   // setting successor_list_size: successors each node keeps (1 to 16)
  int _replicas = 3;              // setting replicas: copies of each pair in all (1 to 16)
  int _max_clock_skew = 60;       // setting max_clock_skew: seconds a version may lie ahead of the clock
  std::string _ring_secret_file;           // setting ring_secret_file: the ring secret; empty: none
  std::string _ring_secret_previous_file;  // setting ring_secret_previous_file: taken, never sent
  int _ring_secret_window = 60;            // setting ring_secret_window: seconds a proof stays good
  bool _ring_secret_for_views = false;     // setting ring_secret_for_views: /stats, /metrics, /ring need the proof
  int _views_per_second = 20;              // setting views_per_second: /stats, /metrics, /ring served a second
  std::string _log_level = "info";         // setting log_level: debug, info, warning or error
  bool _relaxed_writes = false;   // setting relaxed_writes: answer puts before they are flushed to the disk
  NIMBRET::EVENTS::EventManager* _event_manager;  // not owned
  // The encryption settings, kept only until configureEncryption(); never printed.
  std::optional<std::string> _enc_key;
  std::optional<std::string> _enc_iv;

  static std::atomic<App*> _instance;
};

}  // namespace DHT
}  // namespace NIMBRET

// Signal handling and the shutdown path shared by the console and signals.
void setup_handlers();
void int_handler(int key);
[[noreturn]] void perform_app_shutdown();

#endif  // NIMBRET_APP_APP_H
