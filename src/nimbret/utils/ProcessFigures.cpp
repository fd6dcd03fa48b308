/*
 * Gathers figures about the running process from Linux /proc and getrusage: start time, virtual
 * and resident memory, open descriptors and CPU time. Each figure is set only when its source
 * reads cleanly, so a failed read leaves that field as ProcessFigures defaults it.
 */
#include "nimbret/utils/ProcessFigures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace NIMBRET {
namespace UTILS {

namespace {

// The process's start in clock ticks after boot (field 22 of
// /proc/self/stat, counted after the command name's closing parenthesis,
// which may hold spaces).
std::optional<double> start_time() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const std::size_t paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // Counting restarts after the last ')' at field 3, so the loop stops at field 22; a line cut
  // short leaves ticks at 0.
  std::istringstream fields(line.substr(paren + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) ticks = std::stoull(field);
  }
  std::ifstream boot("/proc/stat");
  std::string word;
  while (boot >> word) {
    if (word == "btime") {
      unsigned long long btime = 0;
      if (!(boot >> btime)) return std::nullopt;
      const long hz = sysconf(_SC_CLK_TCK);
      if (hz <= 0) return std::nullopt;
      // Boot time in epoch seconds plus ticks over the tick rate: btime 1000, ticks 250 and hz 100
      // give 1002.5.
      return static_cast<double>(btime) + static_cast<double>(ticks) / static_cast<double>(hz);
    }
  }
  return std::nullopt;
}

}  // namespace

ProcessFigures read_process_figures() {
  ProcessFigures f;
  // The start never changes: read once.
  static const std::optional<double> started = [] {
    try {
      // stoull throws on a non-numeric field; the catch turns that into an absent start time,
      // which is then cached like any other result.
      return start_time();
    } catch (const std::exception&) {
      return std::optional<double>();  // an unreadable field: left out
    }
  }();
  f.startTimeSeconds = started;
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages = 0, resident = 0;
  // statm gives sizes in pages, so 1000 resident pages of 4096 bytes become 4096000 bytes.
  if (statm >> pages >> resident) {
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize > 0) {
      f.virtualBytes = pages * static_cast<unsigned long long>(pageSize);
      f.residentBytes = resident * static_cast<unsigned long long>(pageSize);
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    std::uint64_t count = 0;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++count;
    }
    closedir(dir);
    f.openFds = count > 0 ? count - 1 : 0;  // not the one reading the directory
  }
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    // User plus system time, with seconds and microseconds summed separately: 1 s 600000 us and 2
    // s 500000 us give 3 + 1.1 = 4.1.
    f.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return f;
}

}  // namespace UTILS
}  // namespace NIMBRET
