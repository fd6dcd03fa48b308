// The application object: holds the node's configuration and drives the
// whole run of the process from its constructor. There is one per process,
// on the stack of main; Instance() reaches it from elsewhere.
#ifndef NIMBRET_APP_APP_H
#define NIMBRET_APP_APP_H

#include <map>
#include <string>

#include "nimbret/events/EventManager.h"

namespace NIMBRET {
namespace DHT {

class App {
 public:
  // The whole run: settings, options, node, join, console.
  App(int argc, char** argv);
  ~App() = default;

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Throws std::runtime_error when no App has been constructed yet.
  static App* Instance();

 private:
  // Copies the known keys of the settings file into the members.
  void applySettings(const std::map<std::string, std::string>& options);
  // Applies the command-line options in order; false when the usage text
  // must be shown ("-?", an unknown option, a missing argument).
  bool parseOptions(int argc, char** argv);
  void printUsage(const char* program) const;

  std::string _backbone_addr = "localhost";
  int _backbone_port = 12345;
  std::string _chord_addr = "localhost";
  int _chord_port = 12345;
  bool _join_chord = false;
  bool _use_encryption = false;
  std::string _node_name = "nimbret_kelv";
  std::string _save_dir = ".";
  NIMBRET::EVENTS::EventManager* _event_manager;  // not owned

  static App* _instance;
};

}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_APP_APP_H
