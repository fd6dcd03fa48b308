// The cost of a ring secret's proof per request: making it (every request
// a node or client sends) and checking it (every request a node receives),
// beside rendering the request itself. bench/README.md sets them against
// the server's CPU time per request.
#include <benchmark/benchmark.h>

#include <string>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/core/transport/RingSecret.h"
#include "nimbret/dht/utils/request/Request.h"

namespace {

using NIMBRET::DHT::CORE::TRANSPORT::RingSecret;

const std::string kSecret = "a ring secret of thirty-two bytes";

std::string store_target() {
  NIMBRET::DHT::UTILS::REQUEST::Request r("", NIMBRET::DHT::CORE::PROTOCOLS::CHORD::STORE);
  r.addArg("key", "colour");
  r.addArg("value", std::string(100, 'v'));
  r.addArg("budget_ms", "5800");
  return r.serialize();
}

void BM_RenderRequest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(store_target());
}
BENCHMARK(BM_RenderRequest);

void BM_SignRequest(benchmark::State& state) {
  RingSecret secret(kSecret, "", std::chrono::seconds(60));
  const std::string target = store_target();
  for (auto _ : state) benchmark::DoNotOptimize(secret.sign("POST", target, ""));
}
BENCHMARK(BM_SignRequest);

// Check of a fresh proof each time (made outside the timed part): the MAC,
// the window and the nonce memory, which stays at its bound.
void BM_CheckRequest(benchmark::State& state) {
  RingSecret secret(kSecret, "", std::chrono::seconds(60));
  const std::string target = store_target();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string made = secret.sign("POST", target, "");
    const std::size_t mark = made.find('?');
    const std::string path = made.substr(0, mark);
    const std::string query = made.substr(mark + 1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(secret.check("POST", path, query.c_str(), ""));
  }
}
BENCHMARK(BM_CheckRequest);

}  // namespace
