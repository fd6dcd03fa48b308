#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite. Any failing test or sanitizer report fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DNIMBRET_SANITIZE=address,undefined >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Most tests wait on sockets and timers (about half of two cores busy at
# one test per core): twice as many as cores keeps the CI run within its bound.
ctest --test-dir "$build" --output-on-failure -j "$(($(nproc) * 2))"
