#!/usr/bin/env bash
# Compares the embedded HTTP server with nginx on 127.0.0.1: both answer a
# 10-byte body, wrk loads each with identical settings and one request per
# connection. Prints requests/s, p50 and p99 latency, the ratio ours/nginx,
# and the idle server's resident memory and thread count.
#
#   scripts/bench_http.sh [wrk duration, default 10s]
#
# nginx runs with its own configuration in a temporary directory (not the
# system service); every process started here is stopped by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-10s}"
wrk_args=(-t2 -c16 -d"$duration" --latency -H 'Connection: close')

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

idle_stats() {  # pid: resident memory and threads of an idle process
  awk '/^VmRSS/ {rss=$2" "$3} /^Threads/ {t=$2} END {print "RSS " rss ", threads " t}' \
    "/proc/$1/status"
}
echo "ours, idle after start: $(idle_stats "$tool_pid")"

run_wrk() {  # name url
  local out
  out=$(wrk "${wrk_args[@]}" "$2")
  echo "== $1: wrk ${wrk_args[*]} $2" >&2
  echo "$out" >&2
  if grep -qE "Non-2xx|Socket errors" <<<"$out"; then
    echo "$1 answered with errors; figures not comparable" >&2
    exit 1
  fi
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p50 $p99"
}
read -r ngx_rps ngx_p50 ngx_p99 < <(run_wrk nginx "http://127.0.0.1:$nginx_port/bare")
read -r our_rps our_p50 our_p99 < <(run_wrk ours "http://127.0.0.1:$our_port/bare")

echo
printf '%-8s %12s %10s %10s\n' server "requests/s" p50 p99
printf '%-8s %12s %10s %10s\n' nginx "$ngx_rps" "$ngx_p50" "$ngx_p99"
printf '%-8s %12s %10s %10s\n' ours "$our_rps" "$our_p50" "$our_p99"
awk -v a="$our_rps" -v b="$ngx_rps" 'BEGIN {printf "ratio ours/nginx: %.2f\n", a / b}'

echo "ours, right after the load: $(idle_stats "$tool_pid")"
sleep 12  # idle workers end after 11 s
echo "ours, idle 12 s after the load: $(idle_stats "$tool_pid")"
