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
# Most tests wait on sockets and timers (about half of two cores busy at
# one test per core): twice as many as cores keeps the CI run within its bound.
ctest --test-dir "$build" --output-on-failure -j "$(($(nproc) * 2))"
