#!/usr/bin/env bash
# Builds the node as it is shipped (release build, small-footprint linking)
# and runs the whole test suite against that executable.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
