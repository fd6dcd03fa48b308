// Ring identifiers, our SHA-1 beside OpenSSL's, and request rendering.
// Prints ours/OpenSSL time ratios after the table.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/utils/crypto/sha1.h"
#include "nimbret/dht/utils/request/Request.h"

namespace {

// Fills the message with deterministic, non-constant bytes so both SHA-1 benchmarks hash identical
// input; byte i is the low 8 bits of i*31+7, so byte 1 is 38.
std::string message_of(std::size_t size) {
  std::string m(size, '\0');
  for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>(i * 31 + 7);
  return m;
}

void BM_GetIntSHA1(benchmark::State& state) {
  const std::string text = "127.0.0.1:12345/key1";  // 20 bytes
  for (auto _ : state) benchmark::DoNotOptimize(getIntSHA1(text));
}
BENCHMARK(BM_GetIntSHA1);

void BM_OurSha1(benchmark::State& state) {
  const std::string m = message_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh hasher each iteration, so the timed work is setup, absorb and finalize, matching the
    // one-shot EVP_Digest call below.
    SHA1 h;
    h.addBytes(m.data(), static_cast<int>(m.size()));
    benchmark::DoNotOptimize(h.getDigest());
  }
  // Bytes per iteration times iterations lets the report show throughput; the 64-byte case mostly
  // measures per-call overhead, the 4096-byte case the compression loop.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OurSha1)->Arg(64)->Arg(4096);

void BM_OpenSslSha1(benchmark::State& state) {
  const std::string m = message_of(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(m.data(), m.size(), digest, &len, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslSha1)->Arg(64)->Arg(4096);

void BM_SerializePut(benchmark::State& state) {
  // The request and its 100-byte value are built once outside the loop, so only serialize() is
  // timed.
  NIMBRET::DHT::UTILS::REQUEST::Request r("nimbret_kelv", NIMBRET::DHT::CORE::PROTOCOLS::CHORD::PUT);
  r.addArg("key", "some key");
  r.addArg("value", message_of(100));
  for (auto _ : state) benchmark::DoNotOptimize(r.serialize());
}
BENCHMARK(BM_SerializePut);

// Remembers the time per iteration of every run for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by names such as "BM_OurSha1/64", which main looks up; both SHA-1 runs report in the
    // same time unit, so their ratio has no unit.
    for (const auto& run : runs) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A pair is printed only when both runs exist, since a filter may skip one; 300 ns against 150
  // ns prints 2.00, meaning ours is twice as slow.
  for (const char* size : {"64", "4096"}) {
    auto ours = reporter.ns.find(std::string("BM_OurSha1/") + size);
    auto theirs = reporter.ns.find(std::string("BM_OpenSslSha1/") + size);
    if (ours != reporter.ns.end() && theirs != reporter.ns.end()) {
      std::printf("SHA-1 %s bytes: ours/OpenSSL time ratio %.2f\n", size, ours->second / theirs->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
