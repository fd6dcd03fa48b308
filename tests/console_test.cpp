// The operator console of the real executable, driven through a
// pseudo-terminal and through pipes: the menu and its entries, exit and
// termination signals, encrypted values on a lone node and on a ring, the
// refusal to run without a usable key, and a node whose input has ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Console.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "nimbret/utils/encryption/encryption.h"
#include "nimbret/utils/utils.h"
#include "support/node_process.h"
#include "support/process.h"

using namespace nimbret_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The menu as the console prints it, ending in the prompt with no line end; each next(kMenu)
// therefore returns everything one choice printed plus the following menu.
const std::string kMenu = "\n0) Print status\n1) Put\n2) Get\n3) Remove\n4) Exit\n\n---> ";
// Printed when standard input ends; NoInputAtAllKeepsServingUntilSigterm checks that it appears
// only once.
const std::string kClosed =
    "\nConsole closed: standard input ended; the node keeps serving until it is stopped.\n";
const std::string kLeave = "Leaving network...\nGoodbye!\n";
// The tests expect these lines for a Ctrl+C key, a SIGINT and a SIGTERM alike, each time followed
// by kLeave.
const std::string kSignalLines = "\nCtrl+C detected.\nPerforming application cleanup...\n\n";

// 32 characters of key and 16 of IV are the lengths the refusal test demands; substr(1) of each
// gives the 31- and 16-minus-one-character cases.
const std::string kKey = "K3y-for-the-console-tests-32byte";
const std::string kIv = "iv-of-16-bytes!!";
// These settings carry no use_encryption line, so the tests that use them pass "-e true" as well.
const std::string kEncryptedSettings = "enc_key = " + kKey + "\nenc_iv = " + kIv + "\n";

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The status text of a lone node started by ConsoleNode on `port`.
std::string lone_status(int port) {
  // A lone node is its own predecessor and successor, and each of its nine finger entries points
  // to itself, so the id is joined nine times with ", ".
  const std::string id = std::to_string(node_id(port));
  std::string fingers;
  for (int i = 0; i < 9; ++i) fingers += (i ? ", " : "") + id;
  return "node" + std::to_string(port) + " on 127.0.0.1:" + std::to_string(port) + "\n<NODE: " + id +
         ", PRED: " + id + ", SUCC: " + id + ">\n\tFingers Table: [" + fingers + "]\n\n";
}

// What the console stores for `value` with encryption on.
std::string stored_form(const std::string& value) {
  // The key and IV are set in this test process to the ones the node was given, so equality with
  // the file means the node stored exactly the URL-encoded ciphertext.
  NIMBRET::UTILS::ENCRYPTION::set_key_and_iv(kKey, kIv);
  return NIMBRET::UTILS::url_encode(NIMBRET::UTILS::ENCRYPTION::encrypt_text(value));
}

bool only_escapes_and_unreserved(const std::string& text) {
  // Unreserved characters or %XX escapes with uppercase hex digits; the "+" means an empty string
  // does not match.
  static const std::regex kForm("([A-Za-z0-9._~-]|%[0-9A-F]{2})+");
  return std::regex_match(text, kForm);
}

// A node started with its console on a pseudo-terminal (no echo, no output
// processing, Ctrl+C and Ctrl+D active) or on a pair of pipes; standard
// error goes to a file. Always ended by its PID.
class ConsoleNode {
 public:
  enum class Input { Terminal, Pipes };

  // The settings go into a fresh TempDir, which becomes the child's working directory, so
  // settings.conf, data/ and stderr.txt all live there.
  ConsoleNode(Input mode, int port, const std::string& settings, std::vector<std::string> extra = {})
      : port_(port) {
    signal(SIGPIPE, SIG_IGN);  // writing to a node that has ended must not end the test
    dir_.write("settings.conf", settings);
    std::vector<std::string> args = {NIMBRET_BINARY, "-a", "127.0.0.1", "-p", std::to_string(port), "-n",
                                     "node" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // execv takes non-const char pointers; they point into args, which stays alive in this frame
    // until the exec.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int child_in = -1, child_out = -1;
    if (mode == Input::Terminal) {
      // in_ is the master side, kept by the test; child_in is the slave side, which becomes the
      // node's terminal.
      if (openpty(&in_, &child_in, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
      termios tio{};
      tcgetattr(child_in, &tio);
      // With echo off, typed input never comes back in the output, so transcripts hold only what
      // the node printed.
      tio.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
      // Without output processing "\n" is not turned into "\r\n", so the output can be compared
      // with plain strings.
      tio.c_oflag &= static_cast<tcflag_t>(~OPOST);
      tcsetattr(child_in, TCSANOW, &tio);
      // The exec'd node must not inherit the master.
      fcntl(in_, F_SETFD, FD_CLOEXEC);
      // On a terminal the one master descriptor both carries input to the node and reads its
      // output.
      out_ = in_;
    } else {
      int to_child[2], from_child[2];
      // Close-on-exec drops every pipe end at exec except those that dup2 copies onto 0 and 1,
      // since dup2 clears the flag on the copy.
      if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
      }
      child_in = to_child[0];
      in_ = to_child[1];
      out_ = from_child[0];
      child_out = from_child[1];
    }
    // The path is taken before fork, so the child only hands a ready string to chdir.
    const std::string dir = dir_.path();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (mode == Input::Terminal) {
        if (login_tty(child_in) != 0) _exit(125);  // new session, the terminal on 0, 1 and 2
      } else {
        // Only standard output goes to the pipe; standard error is redirected to a file below.
        dup2(child_in, 0);
        dup2(child_out, 1);
      }
      // The exit codes 125, 126 and 127 mark a failed login_tty, chdir or execv, and waitExit
      // reports them as the status.
      if (chdir(dir.c_str()) != 0) _exit(126);
      int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The parent drops the child's ends so that once the node exits, reading sees end of file on a
    // pipe or EIO on a terminal, which pump turns into closed_.
    close(child_in);
    if (child_out >= 0) close(child_out);
  }

  // The node is killed only if waitExit has not already reaped it; pid_ is -1 then. Standard error
  // is scanned last, so a sanitizer report fails the test even when every transcript matched.
  ~ConsoleNode() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // On a terminal in_ equals out_ and is closed only once; after closeInput in_ is already -1.
    if (in_ >= 0 && in_ != out_) close(in_);
    if (out_ >= 0) close(out_);
    const std::string errors = err();
    for (const char* mark : {"Sanitizer", "runtime error:"}) {
      if (errors.find(mark) != std::string::npos) ADD_FAILURE() << "console node reported:\n" << errors;
    }
  }

  ConsoleNode(const ConsoleNode&) = delete;
  ConsoleNode& operator=(const ConsoleNode&) = delete;

  int port() const { return port_; }
  unsigned id() const { return node_id(port_); }
  pid_t pid() const { return pid_; }
  // Each key is kept as a file named after it under data/ in the node's directory.
  std::string dataFile(const std::string& key) const { return dir_.path() + "/data/" + key; }
  std::string err() const { return read_file(dir_.path() + "/stderr.txt"); }

  void send(const std::string& text) {
    // A short write counts as a failure and is not retried.
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "send";
  }

  // Pipes: closes the console's input. (On a terminal, send "\x04".)
  void closeInput() {
    // Only for Pipes mode: on a terminal in_ is also out_, and closing it would stop the output
    // too.
    close(in_);
    in_ = -1;
  }

  // The output from where the last call stopped up to and including the
  // first `until`; everything received so far when `until` does not come.
  std::string next(const std::string& until, milliseconds limit = seconds(30)) {
    // next keeps unread output in output_ from consumed_ on. Example: output_ "ab\n---> xy",
    // consumed_ 0, until "---> " found at 3 gives the chunk "ab\n---> ", sets consumed_ to 8 and
    // keeps "xy" for the next call.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string::size_type at;
    while ((at = output_.find(until, consumed_)) == std::string::npos) {
      // Once closed_ is set no more output can come, so it fails at once instead of waiting out
      // the deadline.
      if (closed_ || std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "no " << testing::PrintToString(until) << " in "
                      << testing::PrintToString(output_.substr(consumed_));
        return output_.substr(consumed_);
      }
      pump(milliseconds(100));
    }
    std::string chunk = output_.substr(consumed_, at + until.size() - consumed_);
    consumed_ = at + until.size();
    return chunk;
  }

  // Output received after the last next(), once the node has ended.
  std::string rest() const { return output_.substr(consumed_); }

  // Waits (bounded) for the exit and the end of its output; the exit
  // status, or -1 when the node had to be killed.
  int waitExit(milliseconds limit = seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Output is drained while waiting, so a node blocked on a full pipe or terminal buffer can
    // still finish writing and exit.
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      if (closed_) std::this_thread::sleep_for(milliseconds(20));
      else pump(milliseconds(20));
    }
    pid_ = -1;
    // After the reap, output is read for up to 100 × 20 ms until end of file, so rest() sees
    // everything the node printed.
    for (int i = 0; i < 100 && !closed_; ++i) pump(milliseconds(20));
    // A death by signal maps to 128 plus its number, so a SIGKILL gives 137; 0 is a clean exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int stop(int sig) {
    kill(pid_, sig);
    return waitExit();
  }

 private:
  void pump(milliseconds limit) {
    pollfd p{out_, POLLIN, 0};
    // One read of at most 4096 bytes per call; a timeout or a poll error leaves everything as it
    // was.
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) closed_ = true;  // a terminal says EIO once the node has gone
  }

  int port_;
  TempDir dir_;
  pid_t pid_ = -1;
  int in_ = -1;   // what the console reads (pipe end or terminal master)
  int out_ = -1;  // what the console writes
  std::string output_;
  // Index into output_ of the first byte next() has not yet returned.
  std::string::size_type consumed_ = 0;
  bool closed_ = false;
};

// choiceOf reads a leading number the way atoi does: a sign and leading zeros are accepted,
// trailing letters are ignored, and a word with no digits gives 0. 2147483647 fits in an int,
// while 2147483648 and a 301-digit number overflow and give kNoChoice.
TEST(ConsoleChoice, LeadingNumberAsAtoiReadsIt) {
  using NIMBRET::DHT::Console;
  struct Case { std::string word; int choice; };
  const Case cases[] = {{"2", 2},       {"x", 0},   {"2abc", 2}, {"+4", 4},
                        {"-3", -3},     {"007", 7}, {"2147483647", 2147483647},
                        {"2147483648", Console::kNoChoice},
                        {"2" + std::string(300, '0'), Console::kNoChoice},
                        {"7" + std::string(300, 'a'), 7}};
  for (const auto& c : cases) EXPECT_EQ(c.choice, Console::choiceOf(c.word)) << c.word;
}

TEST(Console, PipedSessionTranscript) {
  const int port = free_ports(27000, 1)[0];
  TempDir dir;
  // An empty settings file: encryption stays off.
  dir.write("settings.conf", "");
  // The long word selects Get by its leading number and is consumed whole.
  const std::string long_get = "2" + std::string(300, 'x');
  // Words on one line answer later prompts, so "1 k v" prints "Key = Value = " with no line end
  // between them. "7" only shows the menu again, and "x" reads as choice 0, so it prints the
  // status.
  const std::string input =
      "0\n1 k v\n2 k\n2 missing\n7\n" + long_get + "\nk\nx\n3 k\n2 k\n4\n";
  RunResult r = run_process({NIMBRET_BINARY, "-a", "127.0.0.1", "-p", std::to_string(port), "-n",
                             "node" + std::to_string(port)},
                            dir.path(), input);
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(0, r.status);
  // Standard error has the leave's two log lines and nothing else.
  std::istringstream errLines(r.err);
  int lines = 0;
  for (std::string line; std::getline(errLines, line); ++lines) {
    // Each line of standard error must be one of the leave's log lines.
    EXPECT_NE(std::string::npos, line.find(" info nimbret-dht: le")) << line;
  }
  EXPECT_EQ(2, lines) << r.err;

  const std::string status = "\n" + lone_status(port);
  const std::string expected = kMenu + status +                         // 0
                               kMenu + "Key = Value = " +               // 1 k v
                               kMenu + "Key = \nv------> found!\n" +    // 2 k
                               kMenu + "Key = \nnull------> found!\n" + // 2 missing
                               kMenu +                                  // 7
                               kMenu + "Key = \nv------> found!\n" +    // 2xxx... k
                               kMenu + status +                         // x
                               kMenu + "Key = " +                       // 3 k
                               kMenu + "Key = \nnull------> found!\n" + // 2 k
                               kMenu + kLeave;                          // 4
  // Startup output before the first menu is not part of the transcript.
  auto first_menu = r.out.find(kMenu);
  ASSERT_NE(std::string::npos, first_menu) << r.out;
  EXPECT_EQ(expected, r.out.substr(first_menu));
  // The remove with "3 k" deleted the key's file.
  EXPECT_FALSE(file_exists(dir.path() + "/data/k"));
}

TEST(Console, TypedEscapesAndRefusedPuts) {
  const int port = free_ports(27050, 1)[0];
  TempDir dir;
  dir.write("settings.conf", "");
  // "\_", "\t", "\n" and "\\" stand for a space, a tab, a line end and a
  // backslash; other backslashes stay. A key that names no file is refused.
  const std::string input = "1 k a\\_b\\tc\\nd\\\\_e\\x\n2 k\n1 a/b v\n3 a/b\n4\n";
  RunResult r = run_process({NIMBRET_BINARY, "-a", "127.0.0.1", "-p", std::to_string(port)}, dir.path(), input);
  ASSERT_FALSE(r.timed_out) << r.out;
  // Tracing the escapes: "a\_b" gives "a b", then a tab, "c", a line end, "d", one backslash from
  // "\\", the literal "_e", and "\x", which stays as typed.
  EXPECT_EQ("a b\tc\nd\\_e\\x", read_file(dir.path() + "/data/k"));
  EXPECT_NE(std::string::npos, r.out.find("Key = \na b\tc\nd\\_e\\x------> found!\n")) << r.out;
  // "a/b" holds a slash, so both the put and the remove refuse it.
  EXPECT_NE(std::string::npos, r.out.find("Value = \nValue not stored: the key cannot name a file\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Key = \nKey not removed: the key cannot name a file\n")) << r.out;
}

TEST(Console, TerminalSession) {
  ConsoleNode node(ConsoleNode::Input::Terminal, free_ports(27100, 1)[0], "");
  // Startup output up to the first menu is discarded.
  node.next(kMenu);

  node.send("1\n");
  // On a terminal each prompt is answered on its own line, so the prompts arrive separately.
  EXPECT_EQ("Key = ", node.next("Key = "));
  node.send("k\n");
  EXPECT_EQ("Value = ", node.next("Value = "));
  node.send("v\n");
  EXPECT_EQ(kMenu, node.next(kMenu));
  EXPECT_EQ("v", read_file(node.dataFile("k")));

  struct Step { std::string input, output; };
  // Each expected output ends with the next menu: "7" brings only the menu, "x" the status, and a
  // remove only its prompt.
  const Step steps[] = {
      {"2\nk\n", "Key = \nv------> found!\n" + kMenu},
      {"2\nmissing\n", "Key = \nnull------> found!\n" + kMenu},
      {"7\n", kMenu},
      {"x\n", "\n" + lone_status(node.port()) + kMenu},
      {"3\nk\n", "Key = " + kMenu},
  };
  for (const auto& s : steps) {
    node.send(s.input);
    EXPECT_EQ(s.output, node.next(kMenu)) << s.input;
  }
  EXPECT_FALSE(file_exists(node.dataFile("k")));

  node.send("4\n");
  EXPECT_EQ(kLeave, node.next(kLeave));
  EXPECT_EQ(0, node.waitExit());
  // Nothing is printed after the goodbye.
  EXPECT_EQ("", node.rest());
}

TEST(Console, CtrlCAndSigtermWhileWaitingLeaveWithStatusZero) {
  struct Case { const char* name; int base; std::string keys; int sig; };
  // The same shutdown is reached three ways: Ctrl+C typed on the terminal (its line discipline
  // raises SIGINT), a SIGINT sent directly, and a SIGTERM.
  const Case cases[] = {{"Ctrl+C", 27200, "\x03", 0}, {"SIGINT", 27230, "", SIGINT}, {"SIGTERM", 27260, "", SIGTERM}};
  for (const auto& c : cases) {
    ConsoleNode node(ConsoleNode::Input::Terminal, free_ports(c.base, 1)[0], "");
    node.next(kMenu);
    if (!c.keys.empty()) node.send(c.keys);
    if (c.sig != 0) kill(node.pid(), c.sig);
    // Even a SIGTERM prints the "Ctrl+C detected." lines.
    EXPECT_EQ(kSignalLines + kLeave, node.next(kLeave)) << c.name;
    EXPECT_EQ(0, node.waitExit()) << c.name;
    EXPECT_EQ("", node.rest()) << c.name;  // the menu is not shown again
  }
}

TEST(Console, EncryptedValuesOnALoneNode) {
  ConsoleNode node(ConsoleNode::Input::Terminal, free_ports(27300, 1)[0], kEncryptedSettings, {"-e", "true"});
  node.next(kMenu);

  // The values are short, longer, 200 characters long, and one with '%', '&' and '=', which would
  // clash with URL query syntax if stored unescaped.
  const std::string values[] = {"v", "hello-world", std::string(200, 'z'), "with%percent&amp=x"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::string key = "secret" + std::to_string(i);
    node.send("1\n" + key + "\n" + values[i] + "\n");
    EXPECT_EQ("Key = Value = " + kMenu, node.next(kMenu));
    const std::string stored = read_file(node.dataFile(key));
    EXPECT_EQ(stored_form(values[i]), stored);
    EXPECT_TRUE(only_escapes_and_unreserved(stored)) << stored;
    // The plaintext must not appear anywhere in the stored file.
    EXPECT_EQ(std::string::npos, stored.find(values[i])) << stored;

    node.send("2\n" + key + "\n");
    EXPECT_EQ("Key = \n" + values[i] + "------> found!\n" + kMenu, node.next(kMenu));
  }

  // A value stored without encryption: the library's report, then an empty value.
  ASSERT_TRUE(peer_request(node.port(), "/put?key=plain&value=abc").has_value());
  node.send("2\nplain\n");
  EXPECT_EQ("Key = \n------> found!\n" + kMenu, node.next(kMenu));
  EXPECT_NE(std::string::npos, node.err().find("error")) << node.err();

  node.send("4\n");
  node.next(kLeave);
  EXPECT_EQ(0, node.waitExit());
  const std::string err = node.err();
  // The key is never printed on standard error or standard output.
  EXPECT_EQ(std::string::npos, err.find(kKey));
  EXPECT_EQ(std::string::npos, node.rest().find(kKey));
}

TEST(Console, EncryptedValueHeldByTheOtherNodeOfARing) {
  auto ports = free_ports(27400, 2);
  NodeProcess other(ports[0]);
  ConsoleNode node(ConsoleNode::Input::Terminal, ports[1], kEncryptedSettings,
                   {"-e", "true", "-j", "true", "-b", "127.0.0.1", "-d", std::to_string(ports[0])});
  node.next(kMenu);
  // The ring is formed once the other node's predecessor and successor are both the console node.
  ASSERT_TRUE(wait_until([&] { return other.predecessorId() == node.id() && other.successorId() == node.id(); },
                         seconds(30)));

  // A key whose identifier lies in (console, other]: the other node holds it.
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    const unsigned h = getIntSHA1("ring" + std::to_string(i));
    const unsigned lo = node.id(), hi = other.id();
    // With two nodes, the other one holds the identifiers in (console id, other id]. Example with
    // wraparound: lo 200, hi 50 means h above 200 or at most 50 is owned.
    const bool owned = lo < hi ? (h > lo && h <= hi) : (h > lo || h <= hi);
    if (owned) key = "ring" + std::to_string(i);
  }
  const std::string value = "across-the-ring";
  node.send("1\n" + key + "\n" + value + "\n");
  node.next(kMenu);
  const std::string path = other.dataDir() + "/" + key;
  // The console prints the menu before the other node's file is surely written, so the test waits
  // for the file.
  ASSERT_TRUE(wait_until([&] { return file_exists(path); }, seconds(10)));
  EXPECT_EQ(stored_form(value), read_file(path));
  EXPECT_TRUE(only_escapes_and_unreserved(read_file(path)));
  // The console node keeps no copy of a key it does not own.
  EXPECT_FALSE(file_exists(node.dataFile(key)));

  node.send("2\n" + key + "\n");
  // A Get fetches the stored form from the other node, and the console decrypts it.
  EXPECT_EQ("Key = \n" + value + "------> found!\n" + kMenu, node.next(kMenu));

  node.send("4\n");
  node.next(kLeave);
  EXPECT_EQ(0, node.waitExit());
  EXPECT_EQ(0, other.stop(SIGTERM));
}

TEST(Console, EncryptionWithoutAUsableKeyRefusesToStart) {
  const std::string key31 = kKey.substr(1), iv15 = kIv.substr(1);
  struct Case { std::string settings; std::vector<std::string> args; std::string message; };
  // Encryption is turned on by the settings file or by "-e true"; the cases cover a missing key,
  // keys of 31 and 33 characters, a missing IV and a 15-character IV.
  const Case cases[] = {
      {"use_encryption = true\n", {}, "settings.conf has no enc_key (it must be exactly 32 characters)"},
      {"enc_iv = " + kIv + "\n", {"-e", "true"}, "settings.conf has no enc_key (it must be exactly 32 characters)"},
      {"enc_key = " + key31 + "\nenc_iv = " + kIv + "\n", {"-e", "true"},
       "enc_key must be exactly 32 characters (it has 31)"},
      {"enc_key = " + kKey + "x\nenc_iv = " + kIv + "\n", {"-e", "true"},
       "enc_key must be exactly 32 characters (it has 33)"},
      {"enc_key = " + kKey + "\n", {"-e", "true"}, "settings.conf has no enc_iv (it must be exactly 16 characters)"},
      {"use_encryption = true\nenc_key = " + kKey + "\nenc_iv = " + iv15 + "\n", {},
       "enc_iv must be exactly 16 characters (it has 15)"},
  };
  // One port serves every case, since each run ends before the next one starts.
  const int port = free_ports(27500, 1)[0];
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("settings.conf", c.settings);
    std::vector<std::string> argv = {NIMBRET_BINARY, "-a", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_process(argv, dir.path());
    ASSERT_FALSE(r.timed_out) << c.message;
    EXPECT_EQ(1, r.status) << c.message;
    EXPECT_EQ("nimbret-dht: use_encryption is on but " + c.message + "\n", r.err);
    // Standard output holds only a line end.
    EXPECT_EQ("\n", r.out) << c.message;  // only the line after the settings: no node was created
    EXPECT_FALSE(file_exists(dir.path() + "/data")) << c.message;
    // Neither the secrets nor their wrong-length variants are ever echoed in a message.
    for (const std::string& secret : {kKey, key31, kIv, iv15}) {
      EXPECT_EQ(std::string::npos, (r.out + r.err).find(secret)) << c.message;
    }
  }
}

// The state letter of the node's main thread (R running, S sleeping...).
char main_thread_state(pid_t pid) {
  // The state letter follows the command name in parentheses; rfind is used because the name
  // itself may hold ')'. Example: "123 (nimbret) S 1" has ')' at 12, so the letter is at 14, 'S'.
  // A missing or short file gives '?'.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() ? '?' : stat[close_paren + 2];
}

TEST(Console, NoInputAtAllKeepsServingUntilSigterm) {
  NodeProcess node(free_ports(27600, 1)[0]);  // standard input is /dev/null
  // Reading /dev/null gives end of file at once, so the console closes right after its first menu.
  ASSERT_TRUE(wait_until([&] { return node.out().find(kClosed) != std::string::npos; }, seconds(10)));
  // The node keeps serving peers after the console has closed.
  ASSERT_TRUE(node.request("/put?key=k&value=v").has_value());
  EXPECT_EQ("v", node.request("/get?key=k").value_or("no reply"));
  // The main thread sleeps instead of retrying a dead input.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ('S', main_thread_state(node.pid()));
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(0, node.stop(SIGTERM));
  const std::string out = node.out();
  // find equal to rfind means the line appears at most once.
  EXPECT_EQ(out.find(kClosed), out.rfind(kClosed));  // said once
  auto closed = out.find(kClosed);
  // The output ends with the menu, the closed line, the signal lines and the leave; this assumes
  // the menu comes right before the closed line.
  EXPECT_EQ(kMenu + kClosed + kSignalLines + kLeave, out.substr(closed - kMenu.size()));
}

TEST(Console, InputEndingMidwayClosesTheConsoleAndTheNodeServesOn) {
  struct Case { ConsoleNode::Input mode; int base; std::string input; bool close_pipe; int sig; };
  // On pipes, "1 k" without a line end is followed by closing the input; on the terminal, Ctrl+D
  // at the start of a line gives a zero-length read at the Value prompt.
  const Case cases[] = {
      {ConsoleNode::Input::Pipes, 27700, "1 k", true, SIGINT},       // ends after the key: no put
      {ConsoleNode::Input::Terminal, 27750, "1\nk\n\x04", false, SIGTERM},  // Ctrl+D
  };
  for (const auto& c : cases) {
    ConsoleNode node(c.mode, free_ports(c.base, 1)[0], "");
    node.next(kMenu);
    node.send(c.input);
    if (c.close_pipe) node.closeInput();
    EXPECT_EQ("Key = Value = " + kClosed, node.next(kClosed));
    EXPECT_FALSE(file_exists(node.dataFile("k")));
    // "null" is the node's answer for a missing key, while "no reply" would mean there was no
    // answer at all.
    EXPECT_EQ("null", peer_request(node.port(), "/get?key=k").value_or("no reply"));
    // The node is still running after its console closed, and a signal ends it with status 0.
    kill(node.pid(), c.sig);
    EXPECT_EQ(kSignalLines + kLeave, node.next(kLeave));
    EXPECT_EQ(0, node.waitExit());
  }
}

}  // namespace
