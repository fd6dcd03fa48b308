// Problems the node reports to the operator on standard error, one line
// each, prefixed "nimbret-dht: ". A cause that repeats (a peer that keeps
// failing, a disk that stays full) is printed at most once a second, with a
// count of the lines held back, so a flood of failing requests cannot flood
// the log. Safe to call from any thread.
#ifndef NIMBRET_UTILS_REPORTS_H
#define NIMBRET_UTILS_REPORTS_H

#include <string>

namespace NIMBRET {
namespace UTILS {

// Prints `line` unless `cause` was printed less than a second ago.
void report_problem(const std::string& cause, const std::string& line);

// Prints `line` the first time `cause` is seen in this process, never again.
void report_once(const std::string& cause, const std::string& line);

}  // namespace UTILS
}  // namespace NIMBRET

#endif  // NIMBRET_UTILS_REPORTS_H
