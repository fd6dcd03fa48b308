#!/usr/bin/env bash
# Builds the Debian packages nimbret-dht_<version>_amd64.deb (this machine's
# release build) and nimbret-dht_<version>_arm64.deb (the aarch64 cross
# build of scripts/cross_arm64.sh), checks them with lintian, and copies them
# to dist/. Installs what is missing.
#
#   scripts/package.sh [--arch amd64|arm64|all]   (default: this machine's)
#
# The arm64 package needs Debian's arm64 libraries (libssl-dev:arm64 and
# the C library for arm64), which cross_arm64.sh installs with apt beside
# the host's own: apt may upgrade the host's libc6, libc-bin, locales and
# libssl-dev to the same version as the arm64 ones, since multiarch
# packages must match.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
if [ "${1:-}" = "--arch" ]; then
  arch=${2:-}
  case "$arch" in amd64|arm64|all) ;; *) echo "package: --arch takes amd64, arm64 or all" >&2; exit 2 ;; esac
fi
builds=()
if [ "$arch" = amd64 ] || [ "$arch" = all ]; then builds+=(build); fi
if [ "$arch" = arm64 ] || [ "$arch" = all ]; then builds+=(build-arm64); fi
if [ ${#builds[@]} -eq 0 ]; then
  echo "package: this machine is $arch; give --arch amd64, arm64 or all" >&2
  exit 2
fi
scripts/setup.sh
scripts/install_missing.sh dpkg-dev lintian gzip

if [[ " ${builds[*]} " == *" build "* ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build build --target nimbret-dht nimbret-id nimbret-client nimbret-docs
fi
if [[ " ${builds[*]} " == *" build-arm64 "* ]]; then scripts/cross_arm64.sh --build; fi

mkdir -p dist
rm -f dist/nimbret-dht_*.deb
for build in "${builds[@]}"; do
  rm -rf "$build/package"
  (cd "$build" && cpack -G DEB >/dev/null)
  deb=$(ls "$build"/package/nimbret-dht_*.deb)
  # Errors and warnings fail the build; the tags kept at the "info" level
  # are explained in docs/operating.md (Installing on a board).
  lintian --fail-on error,warning "$deb"
  cp "$deb" dist/
  echo "built $(basename "$deb"): $(stat -c %s "$deb") bytes"
done
