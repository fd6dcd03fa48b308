#!/usr/bin/env bash
# Runs the network-fault harness (tests/net/harness.sh): a ring of hosts in
# network namespaces with packet loss, slow links, crashes, leaves,
# partitions, a stopped node, a node restored from an older copy of its
# directory, a clock 30 s ahead and a join, under a workload whose every
# acknowledged write and removal is checked at the end. Needs root.
#
#   scripts/chaos.sh --ci                       # about two minutes, 8 hosts (CI)
#   scripts/chaos.sh [--minutes M] [--hosts N]  # longer runs by hand
#
# Prints the report (also left in /tmp/nimbret-chaos-report.txt) and fails on
# any lost or corrupt acknowledged write, or a ring that does not settle.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=10
hosts=16
ci=0
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) ci=1; shift ;;
    --minutes) minutes=$2; shift 2 ;;
    --hosts) hosts=$2; shift 2 ;;
    *) echo "usage: scripts/chaos.sh --ci | [--minutes M] [--hosts N]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/chaos.sh needs root (network namespaces)" >&2
  exit 1
fi
scripts/setup.sh
scripts/install_missing.sh iproute2 nftables attr
# One node's clock runs ahead under libfaketime; without it the run says so.
scripts/install_missing.sh libfaketime || echo "chaos: libfaketime could not be installed" >&2

build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target nimbret-dht nimbret-id chaos_tool >/dev/null

if [ "$ci" -eq 1 ]; then
  exec tests/net/harness.sh "$build" 8 8 1
fi
# A round of six faults takes about six paces and some 70 s more.
pace=15
rounds=$(( (minutes * 60 - 40) / (6 * pace + 70) ))
[ "$rounds" -lt 1 ] && rounds=1
exec tests/net/harness.sh "$build" "$hosts" "$pace" "$rounds"
