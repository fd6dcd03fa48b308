// Start-up of the real executable: settings, options, usage and exits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

using nimbret_test::run_process;
using nimbret_test::TempDir;

namespace {

struct Shown {
  std::string chord_addr = "localhost", chord_port = "12345";
  std::string backbone_addr = "localhost", backbone_port = "12345";
  std::string node_name = "nimbret_kelv", save_dir = ".";
};

// Rebuilds the node's usage text for `program` with the values in `s`; the -j and -e lines always
// read "(Default false)", even when the settings set join_chord or use_encryption to true.
std::string usage(const std::string& program, const Shown& s) {
  return "Usage: ./" + program + " [options]\n"
         "   -?\tHelp\t\t\tDisplay this usage report.\n"
         "   -a\tChord Address\t\tThe address of this node to listen on.\n"
         "   \t\t\t\t(Default " + s.chord_addr + ")\n"
         "   -p\tChord Port\t\tThe port number to listen on for node requests.\n"
         "   \t\t\t\t(Default " + s.chord_port + ")\n"
         "   -b\tBackbone Address\tThe address of the server for instantiating a chord.\n"
         "   \t\t\t\t(Default " + s.backbone_addr + ")\n"
         "   -d\tBackbone Port\t\tThe port number to connect to on the backbone server.\n"
         "   \t\t\t\t(Default " + s.backbone_port + ")\n"
         "   -j\tAttempt connection to existing chord?\n"
         "   \t\t\t\t(Default false)\n"
         "   -e\tEncrypt data?\n"
         "   \t\t\t\t(Default false)\n"
         "   -n\tNode Name\t\tThe name to connect to the chord as.\n"
         "   \t\t\t\t(Default \"" + s.node_name + "\")\n"
         "   -s\tSave Directory\t\tThe directory to persist data.\n"
         "   \t\t\t\t(Default \"" + s.save_dir + "\")\n";
}

// Runs the node in a fresh directory holding `settings` as settings.conf.
nimbret_test::RunResult run_node(const std::string& settings, std::vector<std::string> args) {
  TempDir dir;
  // The file is written even when `settings` is empty, so the node finds one; without it, startup
  // fails with "Config file not found".
  dir.write("settings.conf", settings);
  args.insert(args.begin(), NIMBRET_BINARY);
  return run_process(args, dir.path());
}

TEST(Usage, ExactTextAfterTheEmptyLine) {
  // The node prints an empty line before the usage report, hence the leading "\n" in the expected
  // output.
  auto r = run_node("", {"-?"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("\n" + usage(NIMBRET_BINARY, Shown{}), r.out);
}

TEST(Usage, ShowsValuesFromSettingsAndEarlierOptions) {
  Shown s;
  s.chord_addr = "10.0.0.7";
  s.chord_port = "9100";
  s.backbone_addr = "boot";
  s.backbone_port = "8080";
  s.node_name = "b";
  s.save_dir = "/tmp/x";
  auto r = run_node(
      "chord_port = 9000\nbackbone_port = 8080x\nnode_name = a\nnode_name = b\n"
      "join_chord = true\nuse_encryption = true\n",
      {"-p", "9100", "-a10.0.0.7", "stray", "-b", "boot", "-s", "/tmp/x", "-?", "-n", "later"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("\n" + usage(NIMBRET_BINARY, s), r.out);
}

TEST(Usage, RepeatedOptionLastWinsAndPortsReadLikeAtoi) {
  Shown s;
  s.chord_port = "0";
  s.backbone_port = "-3";
  // The last -p wins, and "x" reads as 0, while "-3z" reads as -3, the way atoi stops at the first
  // non-digit.
  auto r = run_node("", {"-p", "1", "-p", "x", "-d", "-3z", "-?"});
  EXPECT_EQ("\n" + usage(NIMBRET_BINARY, s), r.out);
}

TEST(Usage, UnknownOptionOrMissingArgumentShowUsage) {
  // An unknown option, an option missing its argument, and an unknown option before -? all print
  // usage and exit 0.
  const std::vector<std::vector<std::string>> cases = {{"-x"}, {"-p"}, {"-a", "h", "-z", "-?"}};
  for (const auto& args : cases) {
    auto r = run_node("", args);
    EXPECT_EQ(0, r.status) << args[0];
    EXPECT_NE(std::string::npos, r.out.find("Usage: ./")) << args[0];
    EXPECT_FALSE(r.err.empty()) << "getopt reports the problem on standard error";
  }
}

TEST(Startup, SettingsErrorsEndWithAFailureThatSaysWhere) {
  // A malformed line adds one line saying where it is.
  struct Case { const char* settings; bool present; const char* message; int lines; };
  const Case cases[] = {
      {"", false, "Config file not found", 1},
      {"chord_port = 8080 # listen port\n", true,
       "Unknown item encountered parsing config file.\nnimbret-dht: settings.conf:1: chord_port = 8080 # listen port\n", 2},
      {"port=1\n", true, "Unknown item encountered parsing config file.\nnimbret-dht: settings.conf:1: port=1\n", 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // When `present` is false, no settings.conf is written, which gives the not-found case.
    if (c.present) dir.write("settings.conf", c.settings);
    auto r = run_process({NIMBRET_BINARY, "-?"}, dir.path());
    EXPECT_NE(0, r.status) << c.message;
    // A status of 128 or more is taken to mean a signal ended the node rather than an error exit.
    EXPECT_LT(r.status, 128) << "ended by a signal: " << r.err;
    EXPECT_EQ("", r.out) << "nothing happens before the settings are read";
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    // The not-found case writes one line; a malformed line adds a second that gives the file, the
    // line number and the text.
    EXPECT_EQ(c.lines, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  }
}

}  // namespace
