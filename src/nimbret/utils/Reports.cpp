/*
 * Writes the node's log lines to stderr under one shared mutex, so lines from different threads
 * never interleave. report_problem limits each cause to one warning per second and counts what it
 * held back, report_once warns once per cause, and log_line writes directly. Every path goes
 * through write_line, which drops lines below the level set by set_log_level. When JOURNAL_STREAM
 * is set, the prefix is a journal priority instead of a UTC timestamp.
 */
#include "nimbret/utils/Reports.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace NIMBRET {
namespace UTILS {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kRepeatInterval{1};
// Causes remembered for rate limiting; beyond this the oldest are dropped,
// so unbounded distinct causes cannot grow the node's memory.
constexpr std::size_t kMaxCauses = 256;

struct Limiter {
  struct Seen {
    Clock::time_point last;
    unsigned heldBack = 0;
  };
  std::mutex mu;                     // guards everything below and the writes
  std::map<std::string, Seen> seen;  // by cause
  std::set<std::string> once;        // causes of report_once
};

Limiter& limiter() {
  static Limiter* l = new Limiter();  // never destroyed: reports may come while the process exits
  return *l;
}

// Read without the mutex, so set_log_level takes effect on any thread at once; info is the
// starting level.
std::atomic<int> threshold{static_cast<int>(LogLevel::kInfo)};

std::string prefix(LogLevel level) {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    return stream != nullptr && *stream != '\0';
  }();
  // Indexed by the LogLevel value in debug, info, warning, error order; the priorities are the
  // syslog levels the journal reads from a line's start.
  static const char* const priorities[] = {"<7>", "<6>", "<4>", "<3>"};
  static const char* const words[] = {"debug", "info", "warning", "error"};
  const int i = static_cast<int>(level);
  // The journal adds its own timestamp, so only the priority prefix is written.
  if (journal) return priorities[i];
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %s ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis, words[i]);
  return text;
}

void write_line(LogLevel level, const std::string& line) {
  if (static_cast<int>(level) < threshold.load()) return;
  std::fprintf(stderr, "%snimbret-dht: %s\n", prefix(level).c_str(), line.c_str());
  std::fflush(stderr);
}

}  // namespace

void report_problem(const std::string& cause, const std::string& line) {
  Limiter& l = limiter();
  std::lock_guard<std::mutex> lock(l.mu);
  const auto now = Clock::now();
  auto it = l.seen.find(cause);
  // A repeat within a second of the last written line is counted, not written: three reports in
  // half a second write the first, and the next one after the second has passed carries "(2 more
  // like it held back)".
  if (it != l.seen.end() && now - it->second.last < kRepeatInterval) {
    ++it->second.heldBack;
    return;
  }
  if (it == l.seen.end()) {
    // At the limit a new cause evicts the cause whose name sorts first, which also resets that
    // cause's rate limit.
    if (l.seen.size() >= kMaxCauses) l.seen.erase(l.seen.begin());
    it = l.seen.emplace(cause, Limiter::Seen{}).first;
  }
  std::string text = line;
  if (it->second.heldBack > 0) text += " (" + std::to_string(it->second.heldBack) + " more like it held back)";
  it->second.last = now;
  it->second.heldBack = 0;
  write_line(LogLevel::kWarning, text);
}

void report_once(const std::string& cause, const std::string& line) {
  Limiter& l = limiter();
  std::lock_guard<std::mutex> lock(l.mu);
  // Once the set holds kMaxCauses causes, further new causes are not written at all.
  if (l.once.size() >= kMaxCauses || !l.once.insert(cause).second) return;
  write_line(LogLevel::kWarning, line);
}

void set_log_level(LogLevel level) { threshold = static_cast<int>(level); }

std::optional<LogLevel> parse_log_level(const std::string& text) {
  if (text == "debug") return LogLevel::kDebug;
  if (text == "info") return LogLevel::kInfo;
  if (text == "warning") return LogLevel::kWarning;
  if (text == "error") return LogLevel::kError;
  return std::nullopt;
}

void log_line(LogLevel level, const std::string& text) {
  // Under the same lock as the reports, so lines never interleave.
  Limiter& l = limiter();
  std::lock_guard<std::mutex> lock(l.mu);
  write_line(level, text);
}

}  // namespace UTILS
}  // namespace NIMBRET
