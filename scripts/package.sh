#!/usr/bin/env bash
# Builds the Debian packages nimbret-dht_<version>_amd64.deb (this machine's
# release build) and nimbret-dht_<version>_arm64.deb (the aarch64 cross
# build of scripts/cross_arm64.sh), checks both with lintian, and copies them
# to dist/. Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install_missing.sh dpkg-dev lintian gzip

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-release --target nimbret-dht nimbret-id nimbret-client nimbret-docs
scripts/cross_arm64.sh --build

mkdir -p dist
rm -f dist/nimbret-dht_*.deb
for build in build-release build-arm64; do
  rm -rf "$build/package"
  (cd "$build" && cpack -G DEB >/dev/null)
  deb=$(ls "$build"/package/nimbret-dht_*.deb)
  # Errors and warnings fail the build; the tags kept at the "info" level
  # are explained in README.md (Installing on a board).
  lintian --fail-on error,warning "$deb"
  cp "$deb" dist/
  echo "built $(basename "$deb"): $(stat -c %s "$deb") bytes"
done
