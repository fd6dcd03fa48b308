#!/usr/bin/env bash
# Compares the embedded HTTP server with nginx on 127.0.0.1, side by side in
# one run: both answer a 10-byte body, wrk loads each with identical settings
# and one request per connection, at 1, 8 and 32 clients; then the same with
# 200 slow connections held open (one byte a second). For each: requests/s,
# p50 and p99 latency, and the server's CPU time per request (user + system,
# from /proc, over all its threads and processes). Last, our server's
# resident memory and threads before, during and 15 s after a burst.
#
#   scripts/bench_http.sh [seconds per run, default 10]
#
# nginx runs with its own configuration in a temporary directory (not the
# system service); every process started here is stopped by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"

scripts/setup.sh
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  # Keep the package from starting the system nginx service.
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee /usr/sbin/policy-rc.d >/dev/null
  $sudo_cmd chmod +x /usr/sbin/policy-rc.d
  scripts/install_missing.sh nginx
  $sudo_cmd rm -f /usr/sbin/policy-rc.d
fi
scripts/install_missing.sh wrk
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRET_TESTS=OFF \
  -DNIMBRET_BENCH=ON >/dev/null
cmake --build build-bench --target http_server_tool >/dev/null
tool=build-bench/bench/http_server_tool

tmp=$(mktemp -d)
tool_pid=""
nginx_pid=""
stop_pid() {  # stops one process by PID, waiting at most 5 s
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$tool_pid"
  stop_pid "$nginx_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  for p in $(shuf -i 20000-40000 -n 100); do
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return 0; }
  done
  return 1
}
wait_listening() {  # port: waits at most 5 s for a listener
  for _ in $(seq 50); do
    ss -Htln "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# nginx, foreground master with its workers, 10-byte static file.
nginx_port=$(free_port)
mkdir -p "$tmp/www" "$tmp/logs"
printf '0123456789' >"$tmp/www/bare"
chmod -R a+rX "$tmp"  # nginx workers run as an unprivileged user
cat >"$tmp/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
CONF
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
nginx_pid=$!
wait_listening "$nginx_port"

our_port=$(free_port)
"$tool" "$our_port" >"$tmp/tool.out" &
tool_pid=$!
wait_listening "$our_port"

stats() {  # pid: resident memory and threads
  awk '/^VmRSS/ {rss=$2" "$3} /^Threads/ {t=$2} END {print "RSS " rss ", threads " t}' "/proc/$1/status"
}
cpu_ticks() {  # pids: user + system clock ticks of all their threads
  local t=0 task f
  for p in "$@"; do
    for task in /proc/"$p"/task/*; do
      read -r -a f <"$task/stat"
      t=$((t + f[13] + f[14]))
    done
  done
  echo "$t"
}
run() {  # clients url pids...: prints "req/s p50 p99 cpu-us-per-request"
  local clients=$1 url=$2 out before after reqs
  shift 2
  before=$(cpu_ticks "$@")
  out=$(wrk -t"$((clients < 2 ? clients : 2))" -c"$clients" -d"${seconds}s" --latency -H 'Connection: close' "$url")
  after=$(cpu_ticks "$@")
  echo "== wrk -c$clients $url" >&2
  echo "$out" >&2
  if grep -qE "Non-2xx|Socket errors" <<<"$out"; then
    echo "$url answered with errors; figures not comparable" >&2
    exit 1
  fi
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v r="$reqs" -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" \
    -v rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
    -v p50="$(awk '$1 == "50%" {print $2}' <<<"$out")" -v p99="$(awk '$1 == "99%" {print $2}' <<<"$out")" \
    'BEGIN {printf "%s %s %s %.1f\n", rps, p50, p99, t / hz / r * 1e6}'
}

nginx_pids=("$nginx_pid" $(pgrep -P "$nginx_pid"))
table() {  # title
  echo
  echo "$1"
  printf '%-8s %8s %12s %10s %10s %12s %10s %10s\n' clients server "requests/s" p50 p99 "cpu/request" "req ratio" "cpu ratio"
  for clients in 1 8 32; do
    read -r n_rps n_p50 n_p99 n_cpu < <(run "$clients" "http://127.0.0.1:$nginx_port/bare" "${nginx_pids[@]}")
    read -r o_rps o_p50 o_p99 o_cpu < <(run "$clients" "http://127.0.0.1:$our_port/bare" "$tool_pid")
    printf '%-8s %8s %12s %10s %10s %10s us\n' "$clients" nginx "$n_rps" "$n_p50" "$n_p99" "$n_cpu"
    printf '%-8s %8s %12s %10s %10s %10s us %10s %10s\n' "$clients" ours "$o_rps" "$o_p50" "$o_p99" "$o_cpu" \
      "$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}')" \
      "$(awk -v a="$o_cpu" -v b="$n_cpu" 'BEGIN {printf "%.2f", a / b}')"
  done
}

echo "ours, idle after start: $(stats "$tool_pid")"
table "One request per connection, machine load $(cut -d' ' -f1-3 /proc/loadavg):"

# The same with 200 slow connections on each server, held for the whole table.
slow_seconds=$((seconds * 6 + 30))
"$tool" --slow "$nginx_port" 200 "$slow_seconds" >"$tmp/slow-nginx.out" &
slow_nginx=$!
"$tool" --slow "$our_port" 200 "$slow_seconds" >"$tmp/slow-ours.out" &
slow_ours=$!
sleep 2
echo
echo "ours with 200 slow connections open: $(stats "$tool_pid")"
table "With 200 slow connections open on each server, machine load $(cut -d' ' -f1-3 /proc/loadavg):"
stop_pid "$slow_nginx"
stop_pid "$slow_ours"

echo
echo "ours before a burst: $(stats "$tool_pid")"
wrk -t2 -c64 -d5s -H 'Connection: close' "http://127.0.0.1:$our_port/bare" >/dev/null &
burst=$!
sleep 3
echo "ours during a burst (64 clients): $(stats "$tool_pid")"
wait "$burst"
sleep 15
echo "ours 15 s after the burst: $(stats "$tool_pid")"
