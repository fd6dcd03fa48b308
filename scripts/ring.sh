#!/usr/bin/env bash
# Starts a local ring of N nodes on 127.0.0.1 to play with:
#
#   scripts/ring.sh N [BASEPORT]   start N nodes, print how to talk to them,
#                                  wait for Ctrl+C, then stop them all
#   scripts/ring.sh stop           stop a ring started from this directory
#
# Node K runs in ./ring/nodeK (its own settings.conf, data and log.txt),
# with stdin /dev/null; every node but the first joins through the first.
# PIDs are kept in ./ring/pids. Stopping sends SIGTERM to each PID, one node
# after the other, so that each leaves the ring and hands its keys on.
set -euo pipefail

ROOT_DIR="$(cd "$(dirname "$0")/.." && pwd)"
readonly ROOT_DIR
readonly RING_DIR="$PWD/ring"
readonly PIDS="$RING_DIR/pids"
readonly START_WAIT_TENTHS=100   # a node must answer within 10 s of its start
readonly STOP_WAIT_TENTHS=300    # leaving hands every key over; then SIGKILL

usage() {
  echo "usage: $0 N [BASEPORT]   (1 <= N <= 64, BASEPORT defaults to 26500, below the ports for outgoing connections)" >&2
  echo "       $0 stop" >&2
  exit 2
}

answers() {
  curl -s --http0.9 --max-time 2 -o /dev/null "http://127.0.0.1:$1/getpred"
}

# Stops every node listed in ./ring/pids by its PID, last started first.
stop_ring() {
  [ -f "$PIDS" ] || { echo "no ring running from $PWD"; return 0; }
  local lines
  mapfile -t lines < <(tac "$PIDS")
  for line in "${lines[@]}"; do
    read -r pid port <<<"$line"
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "node on port $port (pid $pid) already gone"
      continue
    fi
    # Only signal the PID if it is still a node we started.
    if ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "nimbret-dht .*-p $port "; then
      echo "pid $pid is no longer our node on port $port; left alone"
      continue
    fi
    echo -n "stopping node on port $port (pid $pid)... "
    kill -TERM "$pid"
    local i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt $STOP_WAIT_TENTHS ]; do
      sleep 0.1
      i=$((i + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid"
      echo "did not leave in time, killed"
    else
      echo "left"
    fi
  done
  rm -f "$PIDS"
}

[ $# -ge 1 ] || usage
if [ "$1" = "stop" ]; then
  stop_ring
  exit 0
fi

count="$1"
base="${2:-26500}"
if ! [[ "$count" =~ ^[0-9]+$ ]] || [ "$count" -lt 1 ] || [ "$count" -gt 64 ]; then usage; fi
if ! [[ "$base" =~ ^[0-9]+$ ]] || [ "$base" -lt 1024 ] || [ "$base" -gt 64000 ]; then usage; fi
# The kernel takes ports in its range for outgoing connections (by default
# 32768 to 60999) for the ring's own connections, which can hold the port a
# node is about to listen on: stay below it.
read -r outgoing_low outgoing_high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || outgoing_low=32768 outgoing_high=60999
if [ "$base" -le "$outgoing_high" ] && [ $((base + 2000)) -ge "$outgoing_low" ]; then
  echo "$0: ports from $base may fall in $outgoing_low-$outgoing_high, this machine's range for outgoing" \
    "connections; choose a BASEPORT below $((outgoing_low - 2000))" >&2
  exit 2
fi
if [ -f "$PIDS" ]; then
  echo "a ring seems to run already ($PIDS); use '$0 stop' first" >&2
  exit 1
fi

# Release build of the node, the client and nimbret-id, in build/ as
# scripts/run.sh makes it.
"$ROOT_DIR/scripts/setup.sh"
cmake -S "$ROOT_DIR" -B "$ROOT_DIR/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$ROOT_DIR/build" --target nimbret-dht nimbret-client nimbret-id >/dev/null
readonly NODE="$ROOT_DIR/build/nimbret-dht"

# Free ports from BASEPORT whose ring identifiers differ (two nodes with one
# identifier cannot share a ring).
ports=()
ids=()
port=$base
while [ ${#ports[@]} -lt "$count" ] && [ "$port" -lt $((base + 2000)) ]; do
  id=$("$ROOT_DIR/build/nimbret-id" 127.0.0.1 "$port" | awk '{print $2}')
  taken=0
  for other in "${ids[@]}"; do [ "$other" = "$id" ] && taken=1; done
  # A port something listens on already answers a connection.
  if [ $taken -eq 0 ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    ports+=("$port")
    ids+=("$id")
  fi
  port=$((port + 1))
done
[ ${#ports[@]} -eq "$count" ] || exit 1

mkdir -p "$RING_DIR"
: >"$PIDS"
trap 'echo; stop_ring; exit 0' INT TERM

for k in $(seq 1 "$count"); do
  port="${ports[$((k - 1))]}"
  dir="$RING_DIR/node$k"
  mkdir -p "$dir"
  [ -f "$dir/settings.conf" ] || : >"$dir/settings.conf"
  args=(-a 127.0.0.1 -p "$port" -n "node$k")
  [ "$k" -eq 1 ] || args+=(-j true -b 127.0.0.1 -d "${ports[0]}")
  # Its own session (setsid execs in place, so $! stays the node's PID): a
  # Ctrl+C reaches only this script, which then stops the nodes one by one.
  (cd "$dir" && exec setsid "$NODE" "${args[@]}" </dev/null >"$dir/log.txt" 2>&1) &
  echo "$! $port" >>"$PIDS"
  i=0
  until answers "$port"; do
    i=$((i + 1))
    if [ $i -ge $START_WAIT_TENTHS ] || ! kill -0 "$!" 2>/dev/null; then
      echo "node $k on port $port did not start; see $dir/log.txt" >&2
      stop_ring
      exit 1
    fi
    sleep 0.1
  done
done

echo
echo "Ring of $count nodes on 127.0.0.1 (logs and data in $RING_DIR/nodeK):"
for k in $(seq 1 "$count"); do
  printf '  node%-3s port %-6s id %s\n' "$k" "${ports[$((k - 1))]}" "${ids[$((k - 1))]}"
done
p="${ports[0]}"
cat <<EOF

Try (any node answers; replies are bare text, hence --http0.9):
  curl --http0.9 'http://127.0.0.1:$p/put?key=a&value=b'
  curl --http0.9 'http://127.0.0.1:${ports[$((count - 1))]}/get?key=a'
  curl --http0.9 'http://127.0.0.1:$p/getpred'            # predecessor, "id@ip:port"
  curl --http0.9 'http://127.0.0.1:$p/findsucc?id=100'    # node responsible for id 100
Files stored on a node: ls $RING_DIR/node*/data

Ctrl+C here (or '$0 stop' from $PWD in another shell) stops every node.
EOF

# Wait until Ctrl+C, or until 'ring.sh stop' has removed the pid file.
while [ -f "$PIDS" ]; do
  sleep 1
done
