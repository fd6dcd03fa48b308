#!/usr/bin/env bash
# Builds the node and the ring benchmark in release mode (build-bench/) and
# runs the benchmark against real node processes on 127.0.0.1. Arguments go
# to ring_tool unchanged, e.g. --long for the 10-minute idle-memory figure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRET_TESTS=OFF -DNIMBRET_BENCH=ON >/dev/null
cmake --build build-bench --target nimbret-dht ring_tool
exec build-bench/bench/ring_tool --node build-bench/nimbret-dht "$@"
