#!/usr/bin/env bash
# Builds the node as it is shipped (as scripts/test_release.sh does) and runs
# the tests of GET /ring, the one that draws the page in a headless chromium
# included: a missing browser fails it here instead of skipping it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install_missing.sh chromium
build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build"
NIMBRET_REQUIRE_BROWSER=1 ctest --test-dir "$build" -R RingPage --output-on-failure
