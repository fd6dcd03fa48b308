#!/usr/bin/env bash
# Builds the node, nimbret-id and the client for 64-bit ARM boards (release,
# small-footprint linking) into build-arm64, with Debian's cross compiler,
# and checks them on this machine under qemu-user:
#   - the unit tests that run inside one process, built for aarch64;
#   - three aarch64 nodes in one ring with a node of this machine's build
#     (tests/cross_arch_test.cpp), and the identifiers of every port.
# Installs what is missing (arm64 multiarch libraries, qemu-user).
#   scripts/cross_arm64.sh            build and check
#   scripts/cross_arm64.sh --build    build only
set -euo pipefail
cd "$(dirname "$0")/.."

check=1
[ "${1:-}" = "--build" ] && check=0

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo_cmd dpkg --add-architecture arm64
  $sudo_cmd apt-get update -qq
fi
scripts/setup.sh
scripts/install_missing.sh crossbuild-essential-arm64 libssl-dev:arm64 libgtest-dev:arm64 \
  libstdc++6:arm64 qemu-user

build=build-arm64
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_INSTALL_PREFIX=/usr >/dev/null

# The unit tests that need no node process of their own (those start
# build/nimbret-dht, which this machine cannot execute without binfmt).
unit_tests=(sha1_test utils_test settings_test encryption_test file_store_test
  http_request_test request_test http_server_test http_client_test ring_test
  successor_list_test routing_table_test hand_over_test node_test events_test thread_test)
targets=(nimbret-dht nimbret-id nimbret-client nimbret-docs)
[ "$check" -eq 1 ] && targets+=("${unit_tests[@]}")
cmake --build "$build" --target "${targets[@]}"
aarch64-linux-gnu-strip -o "$build/nimbret-dht.stripped" "$build/nimbret-dht"
echo "aarch64 nimbret-dht: $(stat -c %s "$build/nimbret-dht") bytes," \
  "$(stat -c %s "$build/nimbret-dht.stripped") stripped"
[ "$check" -eq 1 ] || exit 0

failed=()
for t in "${unit_tests[@]}"; do
  # Death tests that re-execute the test program cannot run under qemu-user
  # without binfmt; the rest of their program runs.
  if ! qemu-aarch64 "$build/tests/$t" --gtest_brief=1 --gtest_filter=-HttpGetDeathTest.*; then
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "aarch64 unit tests failed under qemu: ${failed[*]}" >&2
  exit 1
fi
echo "aarch64 unit tests passed under qemu: ${unit_tests[*]}"

# The ring check runs from this machine's release build.
native=build
cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$native" --target nimbret-dht nimbret-id cross_arch_test
NIMBRET_ARM64_BUILD="$PWD/$build" NIMBRET_ARM64_EMULATOR="$(command -v qemu-aarch64)" \
  NIMBRET_REQUIRE_ARM64=1 "$native/tests/cross_arch_test" --gtest_brief=1
