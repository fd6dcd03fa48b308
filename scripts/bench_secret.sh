#!/usr/bin/env bash
# The cost of a ring secret, measured side by side in one run: the
# micro-benchmarks of making and checking a request's proof, then the ring
# benchmark (8 nodes) without a secret and with one (the client proving it
# too), alternating, ROUNDS times each (default 3): a shared machine's noise
# is larger than the cost, so compare the medians. Builds in build-bench/.
#
#   scripts/bench_secret.sh [ROUNDS] [extra ring_tool arguments, e.g. --ops 1000]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRET_TESTS=OFF -DNIMBRET_BENCH=ON >/dev/null
cmake --build build-bench --target nimbret-dht ring_tool ring_secret_bench >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c 32 /dev/urandom | base64 >"$tmp/secret"
chmod 0600 "$tmp/secret"

echo "== proof of a request (Google Benchmark)"
build-bench/bench/ring_secret_bench --benchmark_min_time=0.5

rounds=3
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then rounds=$1; shift; fi
for round in $(seq 1 "$rounds"); do for run in without with; do
  echo "== round $round: ring of 8 nodes, $run a secret"
  if [ "$run" = with ]; then
    NIMBRET_SECRET_FILE="$tmp/secret" build-bench/bench/ring_tool --node build-bench/nimbret-dht --sizes 8 --idle 0 \
      --setting "ring_secret_file=$tmp/secret" "$@"
  else
    build-bench/bench/ring_tool --node build-bench/nimbret-dht --sizes 8 --idle 0 "$@"
  fi
done; done
