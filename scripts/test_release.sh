#!/usr/bin/env bash
# Builds the node as it is shipped (release build, small-footprint linking)
# and runs the whole test suite against that executable.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build"
# Release executables spend most of a test waiting on sockets and timers:
# twice as many tests as cores keeps the CI run within its bound.
ctest --test-dir "$build" --output-on-failure -j "$(($(nproc) * 2))"
