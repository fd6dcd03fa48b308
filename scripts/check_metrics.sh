#!/usr/bin/env bash
# Checks a running node's /metrics with promtool's linter and the example
# alert rules (docs/nimbret-alerts.yml) with promtool. promtool comes with
# Debian's prometheus package (installed when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install_missing.sh prometheus curl
build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target nimbret-dht >/dev/null

promtool check rules docs/nimbret-alerts.yml

dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
port=27400
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
: >"$dir/settings.conf"
node="$PWD/$build/nimbret-dht"
(cd "$dir" && exec "$node" -a 127.0.0.1 -p "$port" </dev/null >log.txt 2>&1) &
pid=$!
for _ in $(seq 100); do
  curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$port/health" && break
  sleep 0.1
done
url="http://127.0.0.1:$port"
curl -s --http0.9 "$url/store?key=k&value=v" >/dev/null
curl -s --http0.9 "$url/fetch?key=k" >/dev/null
curl -s --http0.9 "$url/fetch?key=absent" >/dev/null
curl -s -o /dev/null "$url/nothing-here" || true
curl -sf "$url/metrics" >"$dir/metrics.txt"
# The linter names every problem; any is a failure.
if ! promtool check metrics <"$dir/metrics.txt" >"$dir/lint.txt" 2>&1 || [ -s "$dir/lint.txt" ]; then
  cat "$dir/lint.txt" >&2
  echo "check_metrics: promtool found problems in /metrics" >&2
  exit 1
fi
grep -q '^nimbret_operations_total{op="put",outcome="done"} 1$' "$dir/metrics.txt" || {
  echo "check_metrics: the put is not counted" >&2
  exit 1
}
echo "check_metrics: /metrics passes promtool's linter; the alert rules load"
