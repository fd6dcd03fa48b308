#!/usr/bin/env bash
# Rings of 32, 64 and 128 real node processes on 127.0.0.1: how soon their
# pointers are right after the last start, after a join, a crash of a tenth
# of the nodes and a leave; what an idle ring costs (requests and CPU per
# node, sockets left in TIME-WAIT); put and get latency and requests between
# nodes per operation. The node of another commit (--baseline-ref, by
# default the last one before the quiet idle ring) runs the same
# measurements in the same run, and a table puts both side by side.
#
#   scripts/bench_scale.sh [--baseline-ref REF] [--sizes 32,64,128]
set -euo pipefail
cd "$(dirname "$0")/.."
baseline_ref=7b52e90
sizes=32,64,128
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline-ref) baseline_ref="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    *) echo "usage: $0 [--baseline-ref REF] [--sizes 32,64,128]" >&2; exit 2 ;;
  esac
done
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRET_TESTS=OFF -DNIMBRET_BENCH=ON >/dev/null
cmake --build build-bench --target nimbret-dht ring_tool

# The baseline's node, built from its commit in a worktree of its own.
work="$(mktemp -d /tmp/nimbret-baseline-XXXXXX)"
cleanup() {
  git worktree remove --force "$work/src" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
git worktree add --detach "$work/src" "$baseline_ref" >/dev/null
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRET_TESTS=OFF >/dev/null
cmake --build "$work/build" --target nimbret-dht >/dev/null
echo "baseline: $(git rev-parse --short "$baseline_ref") ($(git log -1 --format=%s "$baseline_ref" | cut -c1-72))"
build-bench/bench/ring_tool --node build-bench/nimbret-dht --baseline "$work/build/nimbret-dht" --scale "$sizes"
