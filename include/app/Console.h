// The operator's console: a numbered menu on standard output, answered by
// whitespace-delimited words on standard input, that prints the node's
// status and puts, gets and removes pairs through the node.
//
// Runs on the main thread only. It writes through C stdio (not std::cout),
// so the signal thread's shutdown output never shares stream state with it,
// and reads the input descriptor directly: a read blocked here holds no
// stdio lock that the shutdown's flushing of every stream would wait for.
#ifndef NIMBRET_APP_CONSOLE_H
#define NIMBRET_APP_CONSOLE_H

#include <cstdio>
#include <functional>
#include <string>
#include "nimbret/dht/core/protocols/chord/ChordNodeFwd.h"

namespace NIMBRET {
namespace DHT {

class Console {
 public:
  // `node` must outlive the console. `leave` is the exit entry: it leaves
  // the ring and ends the process. With `useEncryption`, values are stored
  // as url_encode(encrypt_text(value)) and shown decrypted.
  Console(CORE::PROTOCOLS::CHORD::ChordNode& node, bool useEncryption, std::function<void()> leave,
          int in = 0, std::FILE* out = stdout);

  // Serves menu choices until the input ends or fails, then says once that
  // the console is closed and returns. The exit entry does not return.
  void run();

  // The menu choice a word selects: its leading decimal number, as C atoi
  // reads it, or kNoChoice when that number does not fit an int.
  static int choiceOf(const std::string& word);
  static constexpr int kNoChoice = -1;

 private:
  // Reads the next whitespace-delimited word, keeping at most `limit`
  // bytes of it (the rest of the word is consumed). False when the input
  // ended or failed before a word began.
  bool readWord(std::string& word, std::size_t limit);
  // The next input byte, or -1 once the input has ended or failed.
  int nextByte();
  // Writes a prompt and reads one word into `target`.
  bool ask(const char* prompt, std::string& target);
  void write(const std::string& text);

  void printMenu();
  void printStatus();
  bool putPair();
  bool getValue();
  bool removePair();

  CORE::PROTOCOLS::CHORD::ChordNode& node;
  bool useEncryption;
  std::function<void()> leave;
  int in;
  std::FILE* out;
  // Bytes read from `in` and not yet taken.
  char buffer[4096];
  std::size_t bufferStart = 0;
  std::size_t bufferEnd = 0;
  bool inputEnded = false;   // sticky: nothing is read after the end or a failure
  bool inputFailed = false;  // a read error rather than the end of input

  std::string entry;  // the last menu choice word, at most kEntryLimit bytes
  int chx = 0;        // the menu choice
  std::string key;
  std::string value;
  std::string keyval;  // the value of the last Get
};

}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_APP_CONSOLE_H
