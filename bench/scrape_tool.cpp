// What a storm of scrapes does to a node's own work: one node with N pairs
// (default 20,000), the time of one /metrics, /stats and /ring, then
// /getpred p99 and put p50 quiet and while 50 clients read /metrics back to
// back. With --baseline, the same for another build of the node in the same
// run, side by side. Driven by scripts/bench_scrape.sh.
//
// Usage: scrape_tool --node PATH [--baseline PATH] [--pairs N] [--scrapers N] [--port P]
//
// Each node runs in a fresh temporary directory (relaxed_writes, so filling
// it is quick) with stdin /dev/null, is ended by its PID and its directory
// removed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_post.h"

namespace {

using Clock = std::chrono::steady_clock;

// A /metrics body is a few kilobytes; a megabyte is room to spare.
std::optional<std::string> request(int port, const std::string& target, std::chrono::milliseconds limit) {
  return loopback_post(port, target, limit, 1u << 20);
}

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  double metricsMs = 0, statsMs = 0, ringMs = 0;
  double getpredP99Quiet = 0, putP50Quiet = 0, getpredP99Storm = 0, putP50Storm = 0;
  long scrapes = 0;
};

// /getpred p99 and put p50 of kSamples sequential requests each; a p99 of
// fewer moves with one or two stray slow requests.
constexpr int kSamples = 1000;
void measure(int port, int round, double* getpredP99, double* putP50) {
  std::vector<double> getpred, put;
  for (int i = 0; i < kSamples; ++i) {
    auto t = Clock::now();
    request(port, "/getpred", std::chrono::seconds(10));
    getpred.push_back(ms_of(Clock::now() - t));
    t = Clock::now();
    request(port, "/store?key=m" + std::to_string(round) + "_" + std::to_string(i) + "&value=v", std::chrono::seconds(10));
    put.push_back(ms_of(Clock::now() - t));
  }
  *getpredP99 = percentile(getpred, 0.99);
  *putP50 = percentile(put, 0.5);
}

Figures run(const std::string& node, int port, int pairs, int scrapers) {
  Figures f;
  const std::string dir = std::filesystem::temp_directory_path() / ("nimbret-scrape-" + std::to_string(port));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/settings.conf") << "relaxed_writes = true\n";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(node.c_str(), node.c_str(), "-a", "127.0.0.1", "-p", std::to_string(port).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 100 && request(port, "/getpred", std::chrono::seconds(1)).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Filled by 8 clients.
  std::vector<std::thread> fill;
  for (int t = 0; t < 8; ++t) {
    fill.emplace_back([=] {
      for (int i = t; i < pairs; i += 8) {
        request(port, "/store?key=k" + std::to_string(i) + "&value=" + std::string(100, 'v'), std::chrono::seconds(10));
      }
    });
  }
  for (auto& t : fill) t.join();
  auto once = [&](const char* path) {
    std::vector<double> v;
    for (int i = 0; i < 9; ++i) {
      const auto t = Clock::now();
      request(port, path, std::chrono::seconds(30));
      v.push_back(ms_of(Clock::now() - t));
    }
    return percentile(v, 0.5);
  };
  f.metricsMs = once("/metrics");
  f.statsMs = once("/stats");
  f.ringMs = once("/ring");
  measure(port, 0, &f.getpredP99Quiet, &f.putP50Quiet);
  std::atomic<bool> stop{false};
  std::atomic<long> scrapes{0};
  std::vector<std::thread> storm;
  for (int s = 0; s < scrapers; ++s) {
    storm.emplace_back([&] {
      while (!stop) {
        if (request(port, "/metrics", std::chrono::seconds(30))) ++scrapes;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  measure(port, 1, &f.getpredP99Storm, &f.putP50Storm);
  stop = true;
  for (auto& t : storm) t.join();
  f.scrapes = scrapes;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string node, baseline;
  int pairs = 20000, scrapers = 50, port = 26900;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--node") node = v;
    else if (a == "--baseline") baseline = v;
    else if (a == "--pairs") pairs = std::atoi(v.c_str());
    else if (a == "--scrapers") scrapers = std::atoi(v.c_str());
    else if (a == "--port") port = std::atoi(v.c_str());
  }
  if (node.empty()) {
    std::fprintf(stderr, "usage: scrape_tool --node PATH [--baseline PATH] [--pairs N] [--scrapers N] [--port P]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // The nodes run in directories of their own: paths from here on.
  node = std::filesystem::absolute(node);
  if (!baseline.empty()) baseline = std::filesystem::absolute(baseline);
  std::vector<std::pair<std::string, Figures>> results;
  results.emplace_back("this build", run(node, port, pairs, scrapers));
  if (!baseline.empty()) results.emplace_back("baseline", run(baseline, port + 1, pairs, scrapers));
  std::printf("one node, %d pairs of 100 bytes, %d scrapers of /metrics\n", pairs, scrapers);
  std::printf("%-12s | /metrics | /stats   | /ring    | /getpred p99 quiet -> storm | put p50 quiet -> storm | scrapes\n", "");
  for (const auto& [name, f] : results) {
    std::printf("%-12s | %6.2f ms | %6.2f ms | %6.2f ms | %7.2f -> %7.2f ms (%.1fx) | %6.2f -> %6.2f ms (%.1fx) | %ld\n",
                name.c_str(), f.metricsMs, f.statsMs, f.ringMs, f.getpredP99Quiet, f.getpredP99Storm,
                f.getpredP99Storm / std::max(f.getpredP99Quiet, 0.001), f.putP50Quiet, f.putP50Storm,
                f.putP50Storm / std::max(f.putP50Quiet, 0.001), f.scrapes);
  }
  return 0;
}
