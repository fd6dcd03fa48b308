#!/usr/bin/env bash
# Builds the node, the client and the identifier helper (build/nimbret-dht,
# build/nimbret, build/nimbret-id) and starts the node from the repository
# root, where settings.conf lives. Extra arguments are passed to the node.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target nimbret-dht nimbret-client nimbret-id
exec build/nimbret-dht "$@"
