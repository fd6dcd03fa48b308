#!/usr/bin/env bash
# Builds everything under ThreadSanitizer and runs the whole test suite,
# multi-node process tests included (a report from any node fails its test).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build-tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBRET_SANITIZE=thread >/dev/null
cmake --build "$build"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# One test per core: with more, a node under ThreadSanitizer cannot pass a
# 10 MB reply on within an attempt's time (PeerReplies).
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
