#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every micro-benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRET_TESTS=OFF -DNIMBRET_BENCH=ON >/dev/null
cmake --build build-bench
for b in build-bench/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
