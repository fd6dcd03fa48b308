/*
 * Parses and checks the head of one HTTP/1.x request, and provides the text helpers the server
 * applies to it. head_length finds where the head ends in the bytes received so far. parse_head
 * splits the head into lines and fills a RequestHead with the method, decoded and normalised path,
 * raw query, headers and body length, or it returns the HeadStatus to answer. status_code and
 * status_reason turn that status into a reply line. decode_path and clean_path produce the path
 * that match_pattern compares with handler patterns, while find_var, lookup_var and decode_form
 * read form variables and html_escape prepares text for HTML.
 */
#include "nimbret/dht/utils/mongoose_http_server/http_request.h"

#include <cstdint>
#include <limits>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace MONGOOSE {

namespace {

// Lowercases ASCII only: bytes outside A to Z, including those above 127, pass unchanged, so
// comparisons do not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes "%XX" at raw[i] into *byte; false when it is not a full escape.
bool escape_at(std::string_view raw, std::size_t i, char* byte) {
  // Needs two more bytes after the '%': for "%4" at the end of raw it returns false, and the
  // caller keeps the '%' as a literal byte.
  if (raw[i] != '%' || i + 2 >= raw.size()) return false;
  int hi = hex_value(raw[i + 1]);
  int lo = hex_value(raw[i + 2]);
  if (hi < 0 || lo < 0) return false;
  *byte = static_cast<char>(hi * 16 + lo);
  return true;
}

// Characters a header name may hold (an HTTP token).
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (is_digit(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "HTTP/<digits>.<digits>"; false when the text has another shape. Digit runs
// are capped so that the numbers cannot overflow.
constexpr std::size_t kMaxVersionDigits = 3;
// Example: "HTTP/1.1" gives 1 and 1, while "HTTP/1" (no dot), "HTTP/1.x" and "HTTP/1.1000" (four
// digits) fail; three digits keep each value at most 999.
bool parse_version(std::string_view text, int* major, int* minor) {
  constexpr std::string_view kPrefix = "HTTP/";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  text.remove_prefix(kPrefix.size());
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view a = text.substr(0, dot), b = text.substr(dot + 1);
  auto number = [](std::string_view digits, int* value) {
    if (digits.empty() || digits.size() > kMaxVersionDigits) return false;
    int v = 0;
    for (char c : digits) {
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
  };
  return number(a, major) && number(b, minor);
}

// A Content-Length value: decimal digits only. Returns false for anything
// else; a value above maxBody (or too long to hold) sets *tooLarge.
bool parse_length(std::string_view text, std::size_t maxBody, std::size_t* length,
                  bool* tooLarge) {
  if (text.empty()) return false;
  std::size_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    // Once *tooLarge is set, here or by an earlier call sharing the flag, later digits are still
    // checked for shape but no longer accumulated.
    if (!*tooLarge) {
      std::size_t digit = static_cast<std::size_t>(c - '0');
      // Tests for overflow before multiplying: v * 10 + digit fits only while v <= (max - digit) /
      // 10.
      if (v > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
        *tooLarge = true;
      } else {
        v = v * 10 + digit;
      }
    }
  }
  // A value that fits but exceeds maxBody still returns true, so the caller can tell 413 apart
  // from a malformed length.
  if (v > maxBody) *tooLarge = true;
  *length = v;
  return true;
}

}  // namespace

int status_code(HeadStatus status) {
  switch (status) {
    case HeadStatus::kOk: return 200;
    case HeadStatus::kBadRequest: return 400;
    case HeadStatus::kLengthRequired: return 411;
    case HeadStatus::kPayloadTooLarge: return 413;
    case HeadStatus::kVersionNotSupported: return 505;
  }
  // Reached only for a value outside the listed enumerators, which is answered as a bad request.
  return 400;
}

const char* status_reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// Returns the byte count of the head including its terminating blank line, or 0 while the head is
// incomplete. Example: for "GET / HTTP/1.1\r\n\r\nhi" the first '\n' is at 15, data[16] is '\r'
// and data[17] is '\n', so the result is 18.
std::size_t head_length(std::string_view data) {
  // The head ends at the first '\n' that is followed by an optional '\r' and
  // another '\n': an empty line in either line-end convention.
  for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    std::size_t j = i + 1;
    if (j < data.size() && data[j] == '\r') ++j;
    if (j < data.size() && data[j] == '\n') return j + 1;
  }
  return 0;
}

HeadStatus parse_head(std::string_view head, std::size_t maxBody, RequestHead* out) {
  // A NUL byte anywhere would cut the texts handed to handlers.
  if (head.find('\0') != std::string_view::npos) return HeadStatus::kBadRequest;

  std::vector<std::string_view> lines;
  // Splits on '\n' and strips one trailing '\r', so both line-end conventions work; the blank
  // lines left by the terminator are dropped next.
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return HeadStatus::kBadRequest;

  // Request line: method, target and version separated by single blanks.
  std::string_view requestLine = lines[0];
  std::size_t sp1 = requestLine.find(' ');
  if (sp1 == std::string_view::npos) return HeadStatus::kBadRequest;
  std::size_t sp2 = requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeadStatus::kBadRequest;
  std::string_view method = requestLine.substr(0, sp1);
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = requestLine.substr(sp2 + 1);
  // A double blank leaves an empty target or a blank inside the version, and either is refused.
  if (method.empty() || target.empty() || version.find(' ') != std::string_view::npos) {
    return HeadStatus::kBadRequest;
  }
  RequestHead r;
  // A malformed version is a 400 here, while a well-formed but unsupported one such as "HTTP/2.0"
  // gets 505 further down, after the method and target checks.
  if (!parse_version(version, &r.versionMajor, &r.versionMinor)) return HeadStatus::kBadRequest;
  if (method != "GET" && method != "POST" && method != "HEAD" && method != "PUT" &&
      method != "DELETE") {
    return HeadStatus::kBadRequest;
  }
  if (target.front() != '/') return HeadStatus::kBadRequest;
  for (char c : target) {
    // Control bytes, blanks and DEL in the target are refused; bytes above 127 pass.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return HeadStatus::kBadRequest;
  }
  if (r.versionMajor != 1 || (r.versionMinor != 0 && r.versionMinor != 1)) {
    return HeadStatus::kVersionNotSupported;
  }
  r.method = std::string(method);

  std::size_t question = target.find('?');
  // Only the part before the first '?' is percent-decoded; the query stays raw so find_var can
  // decode each value separately.
  std::optional<std::string> decoded = decode_path(target.substr(0, question));
  if (!decoded) return HeadStatus::kBadRequest;  // a NUL byte in the path
  // Decoding comes before cleaning, so "%2F" and "%2E%2E" act as '/' and ".." when the path is
  // normalised.
  r.path = clean_path(*decoded);
  if (question != std::string_view::npos) r.query = std::string(target.substr(question + 1));

  // Headers: "Name: value", at most kMaxHeaders of them.
  std::optional<std::size_t> contentLength;
  bool lengthBroken = false, tooLarge = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return HeadStatus::kBadRequest;
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!is_token_char(c)) return HeadStatus::kBadRequest;  // also refuses folded lines
    }
    // The check comes before the add, so the list holds at most kMaxHeaders entries, and one
    // header more makes the whole request a 400.
    if (r.headers.size() == kMaxHeaders) return HeadStatus::kBadRequest;
    std::string_view value = trim_blanks(line.substr(colon + 1));
    r.headers.emplace_back(std::string(name), std::string(value));
    // Repeated Content-Length headers are accepted only when every one parses and all agree;
    // otherwise lengthBroken is set, which matters only for POST and PUT.
    if (equals_ignore_case(name, "Content-Length")) {
      std::size_t length = 0;
      if (!parse_length(value, maxBody, &length, &tooLarge) ||
          (contentLength && *contentLength != length)) {
        lengthBroken = true;
      }
      contentLength = length;
    }
  }

  // Only POST and PUT get a body length; other methods keep the default whatever their headers
  // say. The checks run in order: a broken length gives 400, a missing one 411 for POST, and an
  // oversized one 413.
  if (r.method == "POST" || r.method == "PUT") {
    if (lengthBroken) return HeadStatus::kBadRequest;
    if (!contentLength) {
      if (r.method == "POST") return HeadStatus::kLengthRequired;
      contentLength = 0;  // a PUT without a length carries no body
    }
    if (tooLarge) return HeadStatus::kPayloadTooLarge;
    r.bodyLength = *contentLength;
  }
  *out = std::move(r);
  return HeadStatus::kOk;
}

// Decodes every valid %XX escape, keeps a '%' without two hex digits as it is, and leaves '+'
// unchanged. Returns nullopt on a NUL byte, whether literal or from "%00".
std::optional<std::string> decode_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char byte = raw[i];
    if (escape_at(raw, i, &byte)) i += 2;
    if (byte == '\0') return std::nullopt;
    out.push_back(byte);
  }
  return out;
}

// Resolves ".", ".." and repeated slashes as text only, and drops ".." at the top so the result
// never climbs above "/". Example: "/a/./b/../c/" gives "/a/c/", while "" and "/.." both give "/".
std::string clean_path(std::string_view decoded) {
  std::vector<std::string_view> segments;
  bool trailingSlash = false;
  while (!decoded.empty()) {
    std::size_t slash = decoded.find('/');
    std::string_view segment = decoded.substr(0, slash);
    bool last = slash == std::string_view::npos;
    decoded.remove_prefix(last ? decoded.size() : slash + 1);
    // A path ending in "/", "/." or "/.." names a directory.
    trailingSlash = last ? (segment.empty() || segment == "." || segment == "..")
                         : decoded.empty();
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (std::string_view s : segments) {
    out += '/';
    out += s;
  }
  // An empty result is the root, and a directory name keeps its final slash.
  if (out.empty() || trailingSlash) out += '/';
  return out;
}

// Only '*' is special: it matches any run of bytes, '/' included, or none, and every other byte
// must match exactly, case included. Example: "/a*c" against "/abc" matches '/' and 'a', records
// the star at s = 2, fails 'c' against 'b', lets the star take "b", then matches 'c'.
bool match_pattern(std::string_view pattern, std::string_view path) {
  // Greedy matching with one backtrack point: the last '*' seen. Linear in
  // practice, quadratic at worst; both texts are bounded by the head size.
  std::size_t p = 0, s = 0;
  std::size_t star = std::string_view::npos, starMatch = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starMatch = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      // Backtracks: the last star absorbs one more path byte, and matching resumes just after that
      // star.
      p = star + 1;
      s = ++starMatch;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Decodes form values: '+' becomes a blank, a valid escape becomes its byte (NUL included), and a
// malformed escape is copied literally.
std::string decode_form(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char byte = raw[i];
    if (escape_at(raw, i, &byte)) {
      i += 2;
    } else if (byte == '+') {
      byte = ' ';
    }
    out.push_back(byte);
  }
  return out;
}

// Checks the start of text and the position after every '&', comparing the name case-insensitively
// and requiring '=' right after it; the first match wins. Example: in "a=1&B=x+y" the name "b"
// yields "x y".
std::optional<std::string> find_var(std::string_view text, std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    std::string_view rest = text.substr(start);
    // The size test keeps rest[name.size()] in range.
    if (rest.size() > name.size() && rest[name.size()] == '=' &&
        equals_ignore_case(rest.substr(0, name.size()), name)) {
      std::string_view value = rest.substr(name.size() + 1);
      return decode_form(value.substr(0, value.find('&')));
    }
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

std::optional<std::string> lookup_var(const std::optional<std::string_view>& query,
                                      std::string_view body, std::string_view name) {
  // The body is searched first, so a variable present in both takes its body value.
  if (!body.empty()) {
    if (auto v = find_var(body, name)) return v;
  }
  if (query) return find_var(*query, name);
  return std::nullopt;
}

// Replaces the five characters that are special in HTML text and quoted attributes; every other
// byte passes unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace MONGOOSE
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
