#!/usr/bin/env bash
# A storm of scrapes beside a node's own work: the cost of one /metrics,
# /stats and /ring at 20,000 pairs, and /getpred p99 and put p50 quiet and
# under 50 clients reading /metrics back to back (bench/scrape_tool.cpp).
# With a commit, the node of that commit is measured beside this one in
# the same run.
#
#   scripts/bench_scrape.sh [COMMIT] [scrape_tool arguments, e.g. --pairs 2000]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRET_TESTS=OFF -DNIMBRET_BENCH=ON >/dev/null
cmake --build build-bench --target nimbret-dht scrape_tool >/dev/null
baseline=()
if [ $# -gt 0 ] && git rev-parse --verify -q "$1^{commit}" >/dev/null; then
  tree=$(mktemp -d)
  trap 'git worktree remove --force "$tree" 2>/dev/null || rm -rf "$tree"' EXIT
  git worktree add -q --detach "$tree" "$1"
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRET_TESTS=OFF >/dev/null
  cmake --build "$tree/build" --target nimbret-dht >/dev/null
  baseline=(--baseline "$tree/build/nimbret-dht")
  shift
fi
# Not exec: the trap removes the baseline's work tree when the tool ends.
build-bench/bench/scrape_tool --node build-bench/nimbret-dht "${baseline[@]}" "$@"
