#include "app/Console.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/utils/encryption/encryption.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {

namespace {

// A choice word is kept to 255 bytes, as much as the menu ever needs; a
// longer word is still consumed whole, so its tail is not taken as input.
constexpr std::size_t kEntryLimit = 255;
// Keys and values are taken whole, like `std::cin >> word`.
constexpr std::size_t kNoLimit = std::string::npos;

const char kMenu[] =
    "\n0) Print status\n"
    "1) Put\n"
    "2) Get\n"
    "3) Remove\n"
    "4) Exit\n\n"
    "---> ";
const char kFound[] = "------> found!\n";
const char kClosedEnded[] =
    "\nConsole closed: standard input ended; the node keeps serving until it is stopped.\n";
const char kClosedFailed[] =
    "\nConsole closed: standard input failed; the node keeps serving until it is stopped.\n";

enum Choice { kStatus = 0, kPut = 1, kGet = 2, kRemove = 3, kExit = 4 };

bool is_space(int c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A typed value cannot hold white space, so "\_", "\t" and "\n" stand for
// a space, a tab and a line end, and "\\" for one backslash (so any text can
// be typed); other backslashes stay as they are. The node stores values
// exactly as it gets them.
std::string decode_typed(const std::string& typed) {
  std::string value;
  value.reserve(typed.size());
  for (std::size_t i = 0; i < typed.size(); ++i) {
    char c = typed[i];
    if (c == '\\' && i + 1 < typed.size()) {
      switch (typed[i + 1]) {
        case '\\': c = '\\'; ++i; break;
        case '_': c = ' '; ++i; break;
        case 't': c = '\t'; ++i; break;
        case 'n': c = '\n'; ++i; break;
        default: break;
      }
    }
    value += c;
  }
  return value;
}

}  // namespace

Console::Console(CORE::PROTOCOLS::CHORD::ChordNode& node_, bool useEncryption_, std::function<void()> leave_,
                 int in_, std::FILE* out_)
    : node(node_), useEncryption(useEncryption_), leave(std::move(leave_)), in(in_), out(out_) {}

int Console::choiceOf(const std::string& word) {
  errno = 0;
  long n = std::strtol(word.c_str(), nullptr, 10);
  if (errno == ERANGE || n < INT_MIN || n > INT_MAX) return kNoChoice;
  return static_cast<int>(n);
}

void Console::run() {
  for (;;) {
    printMenu();
    if (!readWord(entry, kEntryLimit)) break;
    chx = choiceOf(entry);
    bool more = true;
    switch (chx) {
      case kStatus: printStatus(); break;
      case kPut: more = putPair(); break;
      case kGet: more = getValue(); break;
      case kRemove: more = removePair(); break;
      case kExit: std::fflush(out); leave(); break;
      default: break;  // any other number: the menu again
    }
    if (!more) break;
  }
  write(inputFailed ? kClosedFailed : kClosedEnded);
}

int Console::nextByte() {
  if (bufferStart == bufferEnd) {
    if (inputEnded) return -1;
    ssize_t n;
    do {
      n = read(in, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      inputEnded = true;
      inputFailed = n < 0;
      return -1;
    }
    bufferStart = 0;
    bufferEnd = static_cast<std::size_t>(n);
  }
  return static_cast<unsigned char>(buffer[bufferStart++]);
}

bool Console::readWord(std::string& word, std::size_t limit) {
  int c;
  do {
    c = nextByte();
  } while (c >= 0 && is_space(c));
  if (c < 0) return false;
  word.clear();
  // The white space that ends the word is taken too; the next read would skip it.
  for (; c >= 0 && !is_space(c); c = nextByte()) {
    if (word.size() < limit) word += static_cast<char>(c);
  }
  return true;
}

bool Console::ask(const char* prompt, std::string& target) {
  write(prompt);
  return readWord(target, kNoLimit);
}

void Console::write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void Console::printMenu() { write(kMenu); }

void Console::printStatus() { write("\n" + node.printStatus()); }

bool Console::putPair() {
  if (!ask("Key = ", key) || !ask("Value = ", value)) return false;
  if (useEncryption) {
    // Only unreserved characters and "%" escapes reach the ring.
    value = NIMBRET::UTILS::url_encode(NIMBRET::UTILS::ENCRYPTION::encrypt_text(value));
  } else {
    value = decode_typed(value);
  }
  auto outcome = node.putValue(key, value, CORE::PROTOCOLS::CHORD::Budget::forOperation());
  if (!outcome.done()) write("\nValue not stored: " + outcome.status.message() + "\n");
  return true;
}

bool Console::getValue() {
  if (!ask("Key = ", key)) return false;
  keyval = node.get(key);
  if (useEncryption) {
    keyval = NIMBRET::UTILS::ENCRYPTION::decrypt_text(NIMBRET::UTILS::url_decode(keyval));
  }
  write("\n" + keyval + kFound);
  return true;
}

bool Console::removePair() {
  if (!ask("Key = ", key)) return false;
  auto outcome = node.removeValue(key, CORE::PROTOCOLS::CHORD::Budget::forOperation());
  if (!outcome.done()) write("\nKey not removed: " + outcome.status.message() + "\n");
  return true;
}

}  // namespace DHT
}  // namespace NIMBRET
