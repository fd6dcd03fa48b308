// Problems the node reports to the operator on standard error, one line
// each, prefixed "nimbret-dht: ". A cause that repeats (a peer that keeps
// failing, a disk that stays full) is printed at most once a second, with a
// count of the lines held back, so a flood of failing requests cannot flood
// the log. Safe to call from any thread.
#ifndef NIMBRET_UTILS_REPORTS_H
#define NIMBRET_UTILS_REPORTS_H

#include <optional>
#include <string>

namespace NIMBRET {
namespace UTILS {

// How much a line matters. Lines below the level set (setting log_level,
// default info) are not printed.
enum class LogLevel { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };
void set_log_level(LogLevel level);
// "debug", "info", "warning" or "error"; nothing for anything else.
std::optional<LogLevel> parse_log_level(const std::string& text);

// One line on standard error, with its level: when standard error is the
// journal (JOURNAL_STREAM is set) it starts with the syslog priority
// ("<7>", "<6>", "<4>", "<3>"), otherwise with the time (UTC, ISO 8601)
// and the level word; then "nimbret-dht: " and `text`.
void log_line(LogLevel level, const std::string& text);

// Prints `line` (a warning) unless `cause` was printed less than a second ago.
void report_problem(const std::string& cause, const std::string& line);

// Prints `line` the first time `cause` is seen in this process, never again.
void report_once(const std::string& cause, const std::string& line);

}  // namespace UTILS
}  // namespace NIMBRET

#endif  // NIMBRET_UTILS_REPORTS_H
