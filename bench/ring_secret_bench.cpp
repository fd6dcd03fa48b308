// The cost of a ring secret's proof per request: making it (every request
// a node or client sends) and checking it (every request a node receives),
// beside rendering the request itself. bench/README.md sets them against
// the server's CPU time per request.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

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

// Check of a fresh proof each time (made before the timed loop): the MAC,
// the window and the nonce memory, which fills to its bound and stays there.
void BM_CheckRequest(benchmark::State& state) {
  RingSecret secret(kSecret, "", std::chrono::seconds(60));
  const std::string target = store_target();
  constexpr std::size_t kMade = 1u << 18;
  std::vector<std::pair<std::string, std::string>> made;
  made.reserve(kMade);
  for (std::size_t i = 0; i < kMade; ++i) {
    const std::string m = secret.sign("POST", target, "");
    const std::size_t mark = m.find('?');
    made.emplace_back(m.substr(0, mark), m.substr(mark + 1));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [path, query] = made[i++ % kMade];
    benchmark::DoNotOptimize(secret.check("POST", path, query.c_str(), ""));
  }
}
BENCHMARK(BM_CheckRequest)->Iterations(1u << 18);

}  // namespace
