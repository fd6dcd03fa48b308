#include "nimbret/utils/Reports.h"

#include <chrono>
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

void write_line(const std::string& line) {
  std::fprintf(stderr, "nimbret-dht: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

void report_problem(const std::string& cause, const std::string& line) {
  Limiter& l = limiter();
  std::lock_guard<std::mutex> lock(l.mu);
  const auto now = Clock::now();
  auto it = l.seen.find(cause);
  if (it != l.seen.end() && now - it->second.last < kRepeatInterval) {
    ++it->second.heldBack;
    return;
  }
  if (it == l.seen.end()) {
    if (l.seen.size() >= kMaxCauses) l.seen.erase(l.seen.begin());
    it = l.seen.emplace(cause, Limiter::Seen{}).first;
  }
  std::string text = line;
  if (it->second.heldBack > 0) text += " (" + std::to_string(it->second.heldBack) + " more like it held back)";
  it->second.last = now;
  it->second.heldBack = 0;
  write_line(text);
}

void report_once(const std::string& cause, const std::string& line) {
  Limiter& l = limiter();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.once.size() >= kMaxCauses || !l.once.insert(cause).second) return;
  write_line(line);
}

}  // namespace UTILS
}  // namespace NIMBRET
