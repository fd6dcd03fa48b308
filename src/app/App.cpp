/*
 * Starts the node from settings.conf and the command line, then hands control to the console. The
 * constructor reads the file into members, warns about unknown keys and bad values, and handles
 * --version, --help and --check-config. It then runs getopt over the remaining words, so options
 * override file settings. After that it installs the encryption key, checks the data directory,
 * builds clamped node options, optionally loads the ring secret, creates the Chord node through
 * the protocol singleton and joins the backbone when asked. A fatal problem prints one
 * "nimbret-dht: " line on standard error and exits with status 1.
 */
#include "app/App.h"

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <vector>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "app/Console.h"
#include "nimbret/dht/core/protocols/ProtocolSingleton.h"
#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/NodeReport.h"
#include "nimbret/dht/core/store/FileStore.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/encryption/encryption.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {

namespace {

const char kSettingsFile[] = "settings.conf";
// A letter followed by a colon takes an argument. getopt also returns '?' for an unknown option or
// a missing argument, so those land in the same default case as "-?".
const char kOptionString[] = "a:p:b:d:j:e:n:s:?";

// Only the exact word "true" is true; "TRUE", "1" or "yes" all read as false.
bool read_flag(const std::string& value) { return value == "true"; }

// Every key the settings file may hold, and what kind of value each takes.
enum class Kind { kText, kFlag, kPort, kNumber, kLevel };
// Built on first use as a function-local static. The map only decides which warnings
// warnAboutSettings prints; an unknown key is still stored and simply never read.
const std::map<std::string, Kind>& known_settings() {
  static const std::map<std::string, Kind> keys = {
      {"chord_addr", Kind::kText},          {"listen_addr", Kind::kText},
      {"chord_port", Kind::kPort},          {"backbone_addr", Kind::kText},
      {"backbone_port", Kind::kPort},       {"join_chord", Kind::kFlag},
      {"node_name", Kind::kText},           {"save_dir", Kind::kText},
      {"use_encryption", Kind::kFlag},      {"enc_key", Kind::kText},
      {"enc_iv", Kind::kText},              {"tracker_addr", Kind::kText},
      {"tracker_port", Kind::kPort},        {"tracker_path", Kind::kText},
      {"data_group_read", Kind::kFlag},     {"relaxed_writes", Kind::kFlag},
      {"successor_list_size", Kind::kNumber}, {"replicas", Kind::kNumber},
      {"max_clock_skew", Kind::kNumber},    {"ring_secret_file", Kind::kText},
      {"ring_secret_previous_file", Kind::kText}, {"ring_secret_window", Kind::kNumber},
      {"ring_secret_for_views", Kind::kFlag}, {"log_level", Kind::kLevel},
      {"views_per_second", Kind::kNumber},
  };
  return keys;
}

// Nine digits at most, so std::atoi on an accepted value cannot overflow an int: "999999999"
// passes, "1234567890" is refused.
bool all_digits(const std::string& text) {
  return NIMBRET::UTILS::read_decimal(text, 9).has_value();
}

// What is wrong with `value` for a setting or option of `kind`, and how it
// is read all the same; nothing when it is fine.
std::optional<std::string> value_problem(Kind kind, const std::string& value) {
  // Each message says how the applying code reads the value anyway: flags through read_flag, ports
  // and numbers through std::atoi. For example, port "80x" fails all_digits and is read as 80;
  // port "0" is all digits but below 1, so it is read as 0.
  switch (kind) {
    case Kind::kFlag:
      if (value == "true" || value == "false") return std::nullopt;
      return std::string("not true or false (read as false)");
    case Kind::kPort:
      if (all_digits(value) && std::atoi(value.c_str()) >= 1 && std::atoi(value.c_str()) <= 65535) return std::nullopt;
      return "not a port from 1 to 65535 (read as " + std::to_string(std::atoi(value.c_str())) + ")";
    case Kind::kNumber:
      if (all_digits(value)) return std::nullopt;
      return "not a number (read as " + std::to_string(std::atoi(value.c_str())) + ")";
    case Kind::kLevel:
      if (NIMBRET::UTILS::parse_log_level(value)) return std::nullopt;
      // An unparsed level never reaches set_log_level, so the level already in force stays.
      return std::string("not debug, info, warning or error (info is used)");
    case Kind::kText:
      return std::nullopt;
  }
  return std::nullopt;
}

void warn(const std::string& line) { NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kWarning, line); }

// Whether `argv` holds the word `option`.
bool has_word(int argc, char** argv, const char* option) {
  // Starts at 1 to skip the program name and compares whole words, so "--version=1" does not
  // match.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == option) return true;
  }
  return false;
}

// Why a value-encryption setting cannot serve, or nothing when it can.
std::optional<std::string> setting_problem(const char* name, const std::optional<std::string>& value,
                                           std::size_t size) {
  // The size counts bytes, because set_key_and_iv takes the bytes of the text as they are.
  const std::string expected = std::to_string(size) + " characters";
  if (!value) return std::string("settings.conf has no ") + name + " (it must be exactly " + expected + ")";
  if (value->size() != size) {
    return std::string(name) + " must be exactly " + expected + " (it has " + std::to_string(value->size()) + ")";
  }
  return std::nullopt;
}

}  // namespace

// Atomic, so Instance() can read it from any thread while the constructor stores it.
std::atomic<App*> App::_instance{nullptr};

App::App(int argc, char** argv) : _event_manager(NIMBRET::EVENTS::EventManager::Instance()) {
  // Stored first, so Instance() stops throwing as soon as construction begins.
  _instance = this;

  // Additions beside the design's options: --version, --help, --check-config.
  if (has_word(argc, argv, "--version")) {
    std::cout << "nimbret-dht " << NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeReport::version() << std::endl;
    std::exit(0);
  }
  const bool help = has_word(argc, argv, "--help");
  const bool check = has_word(argc, argv, "--check-config");
  std::vector<NIMBRET::UTILS::ConfigLine> settings;
  // On a malformed line, the inner handler prints the reason and the line, then exits with 1, even
  // with --help. When the file is missing, bad stays empty, so the error is rethrown; the outer
  // handler swallows it only for --help, which leaves settings empty.
  try {
    std::string bad;
    try {
      settings = NIMBRET::UTILS::parse_config_lines(kSettingsFile, &bad);
    } catch (const NIMBRET::UTILS::Exception& e) {
      // The design's message, then where the line is.
      if (bad.empty()) throw;
      // Flushing standard output first keeps earlier output ahead of the error when both streams
      // go to the same terminal or file.
      std::cout.flush();
      std::cerr << "nimbret-dht: " << kSettingsFile << ": " << e.what() << "\nnimbret-dht: " << kSettingsFile << ":"
                << bad << std::endl;
      std::exit(1);
    }
  } catch (const NIMBRET::UTILS::Exception&) {
    if (!help) throw;  // --help shows the built-in defaults without a file
  }
  std::map<std::string, std::string> options;
  // A key repeated in the file keeps its last value, as parse_config would.
  for (const auto& l : settings) options[l.key] = l.value;
  // Applied before the warnings, so a log_level in the file already decides whether those warnings
  // print; with log_level = error they are held back.
  applySettings(options);
  warnAboutSettings(settings);
  std::cout << std::endl;

  if (help) {
    // The usage text shows members after the file was applied, so each "Default" is the file's
    // value where one is set.
    printUsage(argc > 0 ? argv[0] : "");
    std::cout << "   --help\t\t\tThis text.\n"
              << "   --version\t\t\tThe version of nimbret-dht.\n"
              << "   --check-config\t\tRead settings.conf and the options, print the\n"
              << "   \t\t\t\twarnings and the values in effect, and exit.\n"
              << "   Settings and logs: man nimbret-dht.\n";
    std::cout.flush();
    std::exit(0);
  }
  // getopt must not see the additions.
  std::vector<char*> designArgs;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string(argv[i]) == "--check-config") continue;
    designArgs.push_back(argv[i]);
  }
  designArgs.push_back(nullptr);
  // Only --check-config is dropped, because --version and --help have already exited. The trailing
  // null keeps argv[argc] == nullptr for getopt, and the count excludes it.
  if (!parseOptions(static_cast<int>(designArgs.size()) - 1, designArgs.data())) {
    printUsage(argc > 0 ? argv[0] : "");
    std::cout.flush();
    std::exit(0);
  }

  // checkConfiguration never returns. It runs before configureEncryption because
  // configureEncryption clears the key and vector that the check reads.
  if (check) checkConfiguration();
  configureEncryption();

  if (auto problem = NIMBRET::DHT::CORE::STORE::FileStore::checkDataDirectory(_save_dir)) {
    // Never keep pairs where a link leads: refuse before anything listens.
    std::cout.flush();
    std::cerr << "nimbret-dht: " << *problem << std::endl;
    std::exit(1);
  }

  // The event must exist before the node attaches to it below.
  _event_manager->createEvent("chord join");
  auto* singleton = NIMBRET::DHT::CORE::PROTOCOLS::ProtocolSingleton::getInstance();
  NIMBRET::DHT::CORE::PROTOCOLS::CHORD::NodeOptions nodeOptions;
  nodeOptions.willJoin = _join_chord;
  nodeOptions.groupRead = _data_group_read;
  nodeOptions.relaxedWrites = _relaxed_writes;
  // Out-of-range values are clamped, not refused: 0 becomes 1 and 40 becomes 16.
  // checkConfiguration prints the same clamped values, so the two sets of bounds must change
  // together.
  nodeOptions.successorListSize = std::clamp(_successor_list_size, 1, 16);
  nodeOptions.replicas = std::clamp(_replicas, 1, 16);
  nodeOptions.listenAddress = _listen_addr;
  // Seconds; a day at most, and at least one.
  nodeOptions.maxClockSkewSeconds = std::clamp(_max_clock_skew, 1, 86400);
  // Zero is allowed here, unlike the other counts.
  nodeOptions.viewsPerSecond = std::clamp(_views_per_second, 0, 100000);
  if (!_ring_secret_file.empty()) {
    std::string problem;
    // A proof stays good for 5 s at least (requests wait in queues), a day at most.
    const auto window = std::chrono::seconds(std::clamp(_ring_secret_window, 5, 86400));
    nodeOptions.secret = NIMBRET::DHT::CORE::TRANSPORT::RingSecret::load(_ring_secret_file, _ring_secret_previous_file,
                                                                         window, &problem);
    if (!nodeOptions.secret) {
      std::cout.flush();
      std::cerr << "nimbret-dht: " << problem << std::endl;
      std::exit(1);
    }
    nodeOptions.closedViews = _ring_secret_for_views;
  } else if (!_ring_secret_previous_file.empty()) {
    std::cout.flush();
    std::cerr << "nimbret-dht: ring_secret_previous_file is set without ring_secret_file" << std::endl;
    std::exit(1);
  }
  chord = singleton->initChordNode(_chord_addr, _chord_port, _node_name, _save_dir, nodeOptions);
  chord.load()->attachToEvent("chord join");

  // If joining fails because the ring reports this identifier as taken, refuseTakenIdentifier ends
  // the process. Any other failure prints an error and returns from the constructor without
  // running the console.
  if (_join_chord) {
    std::cout << "Joining chord at " << _backbone_addr << " on port " << _backbone_port << "..." << std::endl;
    node = std::make_unique<NIMBRET::DHT::CORE::NODE::Node>(_backbone_addr, static_cast<uint32_t>(_backbone_port));
    if (!chord.load()->join(*node)) {
      if (auto taken = chord.load()->ringState().colliding()) refuseTakenIdentifier(*taken);
      std::cout << "Error joining network" << std::endl;
      return;
    }
  }

  runConsole();
}

// Reports the identifier clash, stops the node and ends with status 1 through _exit, so no
// destructor runs. Clearing chord first keeps ~App from stopping the node a second time.
void App::refuseTakenIdentifier(const NIMBRET::DHT::CORE::NODE::Node& taken) {
  auto* self = chord.load()->getThisNode().get();
  std::cout.flush();
  std::cerr << "nimbret-dht: identifier " << self->getId() << " of " << self->getIp() << ":" << self->getPort()
            << " is already taken by " << taken.getIp() << ":" << taken.getPort()
            << " in the ring; start this node on another port or address (nimbret-id ADDRESS PORT prints the "
               "identifier of each)"
            << std::endl;
  // Nothing was stored and no other node heard of this one: stop quietly.
  NIMBRET::DHT::CORE::PROTOCOLS::ProtocolSingleton::getInstance()->stopChord();
  chord = nullptr;
  std::cout.flush();
  std::fflush(nullptr);
  _exit(1);
}

// With use_encryption on, both values must be present and of exact size. The key is checked first,
// so only its problem is reported when both are wrong. With it off, a key and vector that are both
// given are still installed; a wrong size then makes set_key_and_iv return false, and has_key
// stays false.
void App::configureEncryption() {
  namespace ENC = NIMBRET::UTILS::ENCRYPTION;
  if (_use_encryption) {
    // There is no built-in key to fall back on: refuse to run without one.
    auto problem = setting_problem("enc_key", _enc_key, ENC::kKeySize);
    if (!problem) problem = setting_problem("enc_iv", _enc_iv, ENC::kIvSize);
    if (problem) {
      std::cout.flush();
      std::cerr << "nimbret-dht: use_encryption is on but " << *problem << std::endl;
      std::exit(1);
    }
  }
  if (_enc_key && _enc_iv) ENC::set_key_and_iv(*_enc_key, *_enc_iv);
  // The encryption module keeps the only copy from here on.
  _enc_key.reset();
  _enc_iv.reset();
}

// The console gets a callback that ends the whole process.
void App::runConsole() {
  Console console(*chord.load(), _use_encryption, [this] { perform_app_shutdown(); });
  console.run();
  // Standard input is gone: serve peers until a termination signal, which
  // the signal thread turns into the usual leave. Every signal is blocked
  // here, so this sleeps without spinning.
  for (;;) pause();
}

// Stops the node only if refuseTakenIdentifier has not already cleared it.
App::~App() {
  if (chord.load() != nullptr) NIMBRET::DHT::CORE::PROTOCOLS::ProtocolSingleton::getInstance()->stopChord();
}

// Shuts the node down, then leaves through _exit(0) instead of returning.
void App::perform_app_shutdown() {
  if (auto* node_ = chord.load()) node_->shutdown();
  // End at once: server threads and a blocked console read are still alive,
  // so no static destructor may run; flush what was printed first.
  std::cout.flush();
  std::fflush(nullptr);
  _exit(0);
}

// Throws until an App has been constructed.
App* App::Instance() {
  if (_instance.load() == nullptr) throw std::runtime_error("No instance of App available!");
  return _instance;
}

// A key absent from the file leaves the member at its default. Numbers go through std::atoi:
// replicas = "abc" reads as 0, which the constructor then clamps to 1. log_level is kept as text
// even when it does not parse, and checkConfiguration prints it as given.
void App::applySettings(const std::map<std::string, std::string>& options) {
  auto text = [&](const char* key, std::string& member) {
    auto it = options.find(key);
    if (it != options.end()) member = it->second;
  };
  auto number = [&](const char* key, int& member) {
    auto it = options.find(key);
    if (it != options.end()) member = std::atoi(it->second.c_str());
  };
  auto flag = [&](const char* key, bool& member) {
    auto it = options.find(key);
    if (it != options.end()) member = read_flag(it->second);
  };
  text("backbone_addr", _backbone_addr);
  number("backbone_port", _backbone_port);
  text("chord_addr", _chord_addr);
  number("chord_port", _chord_port);
  flag("join_chord", _join_chord);
  text("node_name", _node_name);
  text("save_dir", _save_dir);
  text("listen_addr", _listen_addr);
  flag("use_encryption", _use_encryption);
  flag("data_group_read", _data_group_read);
  flag("relaxed_writes", _relaxed_writes);
  number("successor_list_size", _successor_list_size);
  number("replicas", _replicas);
  number("max_clock_skew", _max_clock_skew);
  text("ring_secret_file", _ring_secret_file);
  text("ring_secret_previous_file", _ring_secret_previous_file);
  number("ring_secret_window", _ring_secret_window);
  flag("ring_secret_for_views", _ring_secret_for_views);
  number("views_per_second", _views_per_second);
  text("log_level", _log_level);
  if (auto level = NIMBRET::UTILS::parse_log_level(_log_level)) NIMBRET::UTILS::set_log_level(*level);
  // Optional members tell an empty value ("enc_key =" never parses, but an absent key) apart from
  // a missing one, so setting_problem can name which case applies.
  auto secret = [&](const char* key, std::optional<std::string>& member) {
    auto it = options.find(key);
    if (it != options.end()) member = it->second;
  };
  secret("enc_key", _enc_key);
  secret("enc_iv", _enc_iv);
}

// One warning per offending line, prefixed "settings.conf:N: ". A key repeated on several lines is
// checked on each line.
void App::warnAboutSettings(const std::vector<NIMBRET::UTILS::ConfigLine>& settings) const {
  for (const auto& l : settings) {
    const std::string where = std::string(kSettingsFile) + ":" + std::to_string(l.number) + ": ";
    auto it = known_settings().find(l.key);
    if (it == known_settings().end()) {
      warn(where + "unknown setting \"" + l.key + "\" (ignored)");
      continue;
    }
    if (auto problem = value_problem(it->second, l.value)) warn(where + l.key + " = " + l.value + ": " + *problem);
  }
}

// Loads the ring secret with a fixed 60 s window only to test that the files can be read. It then
// prints every value clamped as the constructor would clamp it, shows an empty listen_addr as
// chord_addr, and exits 0 or 1.
void App::checkConfiguration() {
  int status = 0;
  std::string problem;
  if (!_ring_secret_file.empty() &&
      !NIMBRET::DHT::CORE::TRANSPORT::RingSecret::load(_ring_secret_file, _ring_secret_previous_file,
                                                       std::chrono::seconds(60), &problem)) {
    std::cerr << "nimbret-dht: " << problem << std::endl;
    status = 1;
  }
  if (_use_encryption && (!_enc_key || _enc_key->size() != NIMBRET::UTILS::ENCRYPTION::kKeySize || !_enc_iv ||
                          _enc_iv->size() != NIMBRET::UTILS::ENCRYPTION::kIvSize)) {
    std::cerr << "nimbret-dht: use_encryption is on but enc_key or enc_iv is missing or of the wrong length"
              << std::endl;
    status = 1;
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // The values in effect; secrets only as "(set)".
  std::cout << "chord_addr = " << _chord_addr << "\n"
            << "listen_addr = " << (_listen_addr.empty() ? _chord_addr : _listen_addr) << "\n"
            << "chord_port = " << _chord_port << "\n"
            << "backbone_addr = " << _backbone_addr << "\n"
            << "backbone_port = " << _backbone_port << "\n"
            << "join_chord = " << flag(_join_chord) << "\n"
            << "node_name = " << _node_name << "\n"
            << "save_dir = " << _save_dir << "\n"
            << "use_encryption = " << flag(_use_encryption) << "\n"
            << "enc_key = " << (_enc_key ? "(set)" : "(none)") << "\n"
            << "enc_iv = " << (_enc_iv ? "(set)" : "(none)") << "\n"
            << "data_group_read = " << flag(_data_group_read) << "\n"
            << "relaxed_writes = " << flag(_relaxed_writes) << "\n"
            << "successor_list_size = " << std::clamp(_successor_list_size, 1, 16) << "\n"
            << "replicas = " << std::clamp(_replicas, 1, 16) << "\n"
            << "max_clock_skew = " << std::clamp(_max_clock_skew, 1, 86400) << "\n"
            << "ring_secret_file = " << (_ring_secret_file.empty() ? "(none)" : _ring_secret_file) << "\n"
            << "ring_secret_previous_file = "
            << (_ring_secret_previous_file.empty() ? "(none)" : _ring_secret_previous_file) << "\n"
            << "ring_secret_window = " << std::clamp(_ring_secret_window, 5, 86400) << "\n"
            << "ring_secret_for_views = " << flag(_ring_secret_for_views) << "\n"
            << "views_per_second = " << std::clamp(_views_per_second, 0, 100000) << "\n"
            << "log_level = " << _log_level << std::endl;
  std::exit(status);
}

bool App::parseOptions(int argc, char** argv) {
  int c;
  // Only the port options (-p, -d) and the flag options (-j, -e) are checked. Each warning is
  // printed before the value is applied, which happens the same way whether or not it warned.
  auto checked = [](char option, Kind kind) {
    if (auto problem = value_problem(kind, optarg)) warn(std::string("-") + option + " " + optarg + ": " + *problem);
  };
  while ((c = getopt(argc, argv, kOptionString)) != -1) {
    if (c == 'p' || c == 'd') checked(static_cast<char>(c), Kind::kPort);
    if (c == 'j' || c == 'e') checked(static_cast<char>(c), Kind::kFlag);
    switch (c) {
      case 'a': _chord_addr = optarg; break;
      case 'p': _chord_port = std::atoi(optarg); break;
      case 'b': _backbone_addr = optarg; break;
      case 'd': _backbone_port = std::atoi(optarg); break;
      case 'j': _join_chord = read_flag(optarg); break;
      case 'e': _use_encryption = read_flag(optarg); break;
      case 'n': _node_name = optarg; break;
      case 's': _save_dir = optarg; break;
      default: return false;  // "-?", an unknown option or a missing argument
    }
  }
  return true;
}

// Each "Default" shown is the member's current value, which includes settings from the file.
void App::printUsage(const char* program) const {
  std::cout << "Usage: ./" << program << " [options]\n"
            << "   -?\tHelp\t\t\tDisplay this usage report.\n"
            << "   -a\tChord Address\t\tThe address of this node to listen on.\n"
            << "   \t\t\t\t(Default " << _chord_addr << ")\n"
            << "   -p\tChord Port\t\tThe port number to listen on for node requests.\n"
            << "   \t\t\t\t(Default " << _chord_port << ")\n"
            << "   -b\tBackbone Address\tThe address of the server for instantiating a chord.\n"
            << "   \t\t\t\t(Default " << _backbone_addr << ")\n"
            << "   -d\tBackbone Port\t\tThe port number to connect to on the backbone server.\n"
            << "   \t\t\t\t(Default " << _backbone_port << ")\n"
            << "   -j\tAttempt connection to existing chord?\n"
            << "   \t\t\t\t(Default false)\n"
            << "   -e\tEncrypt data?\n"
            << "   \t\t\t\t(Default false)\n"
            << "   -n\tNode Name\t\tThe name to connect to the chord as.\n"
            << "   \t\t\t\t(Default \"" << _node_name << "\")\n"
            << "   -s\tSave Directory\t\tThe directory to persist data.\n"
            << "   \t\t\t\t(Default \"" << _save_dir << "\")\n";
}

}  // namespace DHT
}  // namespace NIMBRET
