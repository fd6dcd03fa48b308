#!/usr/bin/env bash
# Builds the node and the ring benchmark in release mode (build-bench/) and
# runs the benchmark against real node processes on 127.0.0.1, with OpenDHT
# (Debian's libopendht-dev, installed when missing) measured beside it in
# the same run. Arguments go to ring_tool unchanged, e.g. --long for the
# 10-minute idle-memory figure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if ! pkg-config --exists opendht 2>/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y libopendht-dev pkg-config >/dev/null ||
      echo "bench_ring: libopendht-dev could not be installed; no reference" >&2
  else
    echo "bench_ring: libopendht-dev is not installed (run as root to install it); no reference" >&2
  fi
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRET_TESTS=OFF -DNIMBRET_BENCH=ON >/dev/null
targets=(nimbret-dht ring_tool)
reference=()
if pkg-config --exists opendht 2>/dev/null; then
  targets+=(opendht_reference)
  reference=(--reference build-bench/bench/opendht_reference)
fi
cmake --build build-bench --target "${targets[@]}"
exec build-bench/bench/ring_tool --node build-bench/nimbret-dht "${reference[@]}" "$@"
