// Free helpers shared by the whole node: the settings reader, text and
// percent-encoding helpers, and small file helpers.
//
// Every helper is defined here with internal linkage, so each translation
// unit that includes this header carries its own private copy. Strings are
// byte strings; character classes are those of the C locale.
#ifndef NIMBRET_UTILS_UTILS_H
#define NIMBRET_UTILS_UTILS_H

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace NIMBRET {
namespace UTILS {

// Error of the settings reader. Stores the pointer, not a copy: every
// thrower passes a string literal.
class Exception : public std::exception {
 public:
  explicit Exception(const char* message) : _message(message) {}
  ~Exception() override = default;
  const char* what() const noexcept override { return _message; }

 private:
  const char* _message;
};

// A decimal number as peers, files and options write it: 1 to `maxDigits`
// (at most 19) ASCII digits and nothing else, no sign, no spaces, within
// int64_t. Nothing for any other text, so a peer's reply cannot throw.
static inline std::optional<int64_t> read_decimal(const std::string& text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit in 64 unsigned bits
  }
  if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(value);
}

// A TCP port written as the node's options take it (decimal, 1 to 65535,
// at most five digits), or -1 when the text is not one.
static inline long read_port(const std::string& text) {
  const std::optional<int64_t> port = read_decimal(text, 5);
  return port && *port >= 1 && *port <= 65535 ? static_cast<long>(*port) : -1;
}

static inline bool is_space_byte(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

static inline void ltrim(std::string& s) {
  std::string::size_type i = 0;
  while (i < s.size() && is_space_byte(s[i])) ++i;
  s.erase(0, i);
}

static inline void rtrim(std::string& s) {
  std::string::size_type n = s.size();
  while (n > 0 && is_space_byte(s[n - 1])) --n;
  s.erase(n);
}

static inline void trim(std::string& s) {
  ltrim(s);
  rtrim(s);
}

// One "key = value" line of a settings file and where it stands.
struct ConfigLine {
  int number;
  std::string key, value;
};

// Reads "key = value" lines; blank lines and lines whose first word starts
// with '#' are skipped. A malformed line throws "Unknown item encountered
// parsing config file." and, when `bad` is given, leaves there its number,
// a colon and its text (cut at 200 bytes).
static inline std::vector<ConfigLine> parse_config_lines(const std::string& conf_file, std::string* bad = nullptr) {
  if (access(conf_file.c_str(), F_OK) != 0) throw Exception("Config file not found");
  std::vector<ConfigLine> lines;
  std::ifstream in(conf_file);
  if (!in) return lines;  // present but unreadable: every setting keeps its default
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string original = line;
    trim(line);
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string key, separator, value;
    words >> key;
    if (key[0] == '#') continue;
    bool ok = static_cast<bool>(words >> separator >> value) && separator == "=";
    words >> std::ws;
    if (!ok || !words.eof()) {
      if (bad != nullptr) *bad = std::to_string(number) + ": " + original.substr(0, 200);
      throw Exception("Unknown item encountered parsing config file.");
    }
    lines.push_back({number, key, value});
  }
  return lines;
}

// The same as a map; a later entry replaces an earlier one.
static inline std::map<std::string, std::string> parse_config(const std::string& conf_file) {
  std::map<std::string, std::string> options;
  for (const ConfigLine& l : parse_config_lines(conf_file)) options[l.key] = l.value;
  return options;
}

static inline void write_to_file(std::string file, std::string input, bool append) {
  std::ofstream out(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (out) out << input;
}

static inline std::vector<std::string> read_from_file(std::string file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

static inline std::string escape_quotes(const std::string& before) {
  std::string after;
  after.reserve(before.size());
  for (char c : before) {
    if (c == '"' || c == '\\') after += '\\';
    after += c;
  }
  return after;
}

static inline std::string random_string(std::size_t length) {
  static const char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string s;
  s.reserve(length);
  for (std::size_t i = 0; i < length; ++i) s += kAlphabet[std::rand() % 62];
  return s;
}

static inline std::string pad_zeros(int input, int length) {
  std::ostringstream out;
  out << std::setw(length) << std::setfill('0') << input;
  return out.str();
}

// RFC 3986 percent-encoding: only unreserved characters stay as they are.
static inline std::string url_encode(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char c : value) {
    unsigned char b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// Each "%" consumes up to two following characters, read with "%x"; a
// character that does not start a hex number yields the byte 0. "+" stays.
static inline std::string url_decode(std::string SRC) {
  std::string out;
  out.reserve(SRC.size());
  for (std::string::size_type i = 0; i < SRC.size(); ++i) {
    if (SRC[i] != '%') {
      out += SRC[i];
      continue;
    }
    char digits[3] = {0, 0, 0};
    std::string::size_type take = std::min<std::string::size_type>(2, SRC.size() - i - 1);
    for (std::string::size_type k = 0; k < take; ++k) digits[k] = SRC[i + 1 + k];
    unsigned int byte = 0;
    if (std::sscanf(digits, "%x", &byte) != 1) byte = 0;
    out += static_cast<char>(byte & 0xFF);
    i += take;
  }
  return out;
}

static inline bool string_endswith(const std::string& fullString, const std::string& ending) {
  return ending.size() <= fullString.size() &&
         fullString.compare(fullString.size() - ending.size(), ending.size(), ending) == 0;
}

static inline std::vector<std::string> split_string(const std::string& s, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream in(s);
  std::string piece;
  while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
  return pieces;
}

// S_ISDIR rather than a bare test of the 0x4000 bit: sockets and block
// devices carry that bit too and are not directories.
static inline bool dir_exists(std::string pathname) {
  struct stat info;
  if (stat(pathname.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode);
}

static inline void console_log(std::string message) {
  std::cout << "\x1b[1;31m" << message << "\x1b[0m" << std::endl;
}

// Replaces `find` by `replace` until none is left, rescanning text that a
// replacement produced ("aab" with "ab" -> "b" gives "b"). Works in one pass
// over a stack of pending bytes, so long values cost linear time. `find`
// must be non-empty and must not occur in `replace`.
static inline std::string find_and_replace(std::string str, std::string find, std::string replace) {
  if (find.empty()) return str;
  std::string out;
  out.reserve(str.size());
  std::string pending(str.rbegin(), str.rend());  // next byte at the back
  while (!pending.empty()) {
    out += pending.back();
    pending.pop_back();
    if (string_endswith(out, find)) {
      out.erase(out.size() - find.size());
      pending.append(replace.rbegin(), replace.rend());
    }
  }
  return out;
}

static inline std::string convertToString(char* a, int size) {
  if (a == nullptr || size <= 0) return std::string();
  return std::string(a, static_cast<std::string::size_type>(size));
}

// White-space escaping for storage; backslashes themselves are not escaped.
static inline std::string serialize(std::string data) {
  data = find_and_replace(data, " ", "\\_");
  data = find_and_replace(data, "\t", "\\t");
  return find_and_replace(data, "\n", "\\n");
}

static inline std::string unserialize(std::string data) {
  data = find_and_replace(data, "\\_", " ");
  data = find_and_replace(data, "\\t", "\t");
  return find_and_replace(data, "\\n", "\n");
}

}  // namespace UTILS
}  // namespace NIMBRET

#endif  // NIMBRET_UTILS_UTILS_H
