#!/usr/bin/env bash
# Builds the node and the ring benchmark in release mode (build-bench/) and
# runs the benchmark against real node processes on 127.0.0.1, with OpenDHT
# (Debian's libopendht-dev, installed when missing) measured beside it in
# the same run. Arguments go to ring_tool unchanged, e.g. --long for the
# 10-minute idle-memory figure.
#
#   scripts/bench_ring.sh --server [--seconds S]
#
# measures instead a lone node beside nginx (installed when missing), both
# answering POST /get?key=<missing>&checksum=0 ("null"), one request per
# connection, at 8 and 32 clients: requests/s and CPU per request.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ "${1:-}" = "--server" ]; then
  shift
  if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
    # Installed without starting the system's service.
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    scripts/install_missing.sh nginx
    rm -f /usr/sbin/policy-rc.d
  fi
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRET_TESTS=OFF -DNIMBRET_BENCH=ON >/dev/null
  cmake --build build-bench --target nimbret-dht ring_tool
  tmp=$(mktemp -d)
  nginx_pid=""
  cleanup() {
    if [ -n "$nginx_pid" ]; then
      kill -TERM "$nginx_pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
  }
  trap cleanup EXIT
  port=$(shuf -i 30000-40000 -n 1)
  mkdir -p "$tmp/logs"
  cat >"$tmp/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;  # one request per connection, as the node serves them
  client_body_temp_path $tmp/body;
  server {
    listen 127.0.0.1:$port;
    location = /get { return 200 "null"; }
  }
}
CONF
  "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 50); do ss -Htln "sport = :$port" | grep -q . && break; sleep 0.1; done
  pids=$(echo "$nginx_pid" $(pgrep -P "$nginx_pid") | tr ' ' ',')
  build-bench/bench/ring_tool --node build-bench/nimbret-dht --server "$port" --server-pids "$pids" "$@"
  exit 0
fi
if ! pkg-config --exists opendht 2>/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y libopendht-dev pkg-config >/dev/null ||
      echo "bench_ring: libopendht-dev could not be installed; no reference" >&2
  else
    echo "bench_ring: libopendht-dev is not installed (run as root to install it); no reference" >&2
  fi
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRET_TESTS=OFF -DNIMBRET_BENCH=ON >/dev/null
targets=(nimbret-dht ring_tool)
reference=()
if pkg-config --exists opendht 2>/dev/null; then
  targets+=(opendht_reference)
  reference=(--reference build-bench/bench/opendht_reference)
fi
cmake --build build-bench --target "${targets[@]}"
exec build-bench/bench/ring_tool --node build-bench/nimbret-dht "${reference[@]}" "$@"
