// A durable write of a 100-byte value three ways, side by side on the same
// disk: the store's write with its write log (logged and flushed once,
// then renamed into place), the same store flushing each write's own file
// and directory instead (as it does when it has no log), and a bare append
// to the write log (one flush shared by the writers of a batch). Run with
// 1 and 8 threads; the files go to the directory in NIMBRET_BENCH_DIR, else
// the working directory (not /tmp, which may be memory).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "nimbret/dht/core/store/FileStore.h"
#include "nimbret/dht/core/store/WriteLog.h"

namespace {

namespace STORE = NIMBRET::DHT::CORE::STORE;

std::string bench_dir(const char* name) {
  const char* base = std::getenv("NIMBRET_BENCH_DIR");
  std::string dir = std::string(base != nullptr ? base : ".") + "/" + name + "." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

const std::string kValue(100, 'v');

std::unique_ptr<STORE::FileStore> g_store;
std::unique_ptr<STORE::WriteLog> g_log;
std::string g_dir;
std::atomic<int> g_next{0};

// state.range(0): 1 with the write log, 0 without (each write flushes its
// file and the directory).
void BM_StoreWrite(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dir = bench_dir("store");
    g_store = std::make_unique<STORE::FileStore>(g_dir);
    if (state.range(0) == 1) g_store->prepare();  // opens the log; unprepared, a store has none
  }
  const std::string prefix = "k" + std::to_string(state.thread_index()) + "-";
  int i = 0;
  for (auto _ : state) {
    if (!g_store->write(prefix + std::to_string(i++ % 64), kValue).ok()) state.SkipWithError("write failed");
  }
  if (state.thread_index() == 0) {
    g_store.reset();
    std::filesystem::remove_all(g_dir);
  }
}
BENCHMARK(BM_StoreWrite)->ArgName("logged")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_LogAppend(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dir = bench_dir("log");
    g_log = std::make_unique<STORE::WriteLog>(g_dir + "/log");
  }
  const std::string prefix = "k" + std::to_string(state.thread_index()) + "-";
  int i = 0;
  for (auto _ : state) {
    const STORE::LogRecord r{STORE::LogRecord::kWrite, prefix + std::to_string(i++ % 64), kValue, i};
    if (!g_log->append(r).ok()) state.SkipWithError("append failed");
  }
  if (state.thread_index() == 0) {
    state.counters["flushes_per_append"] =
        static_cast<double>(g_log->flushes()) / static_cast<double>(state.iterations() * state.threads());
    g_log.reset();
    std::filesystem::remove_all(g_dir);
  }
}
BENCHMARK(BM_LogAppend)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
