#!/usr/bin/env bash
# The network-fault harness: N hosts in network namespaces of their own, one
# node each on the default port 12345, joined by one bridge that lives in a
# namespace of its own too, so nothing of the run touches the machine's own
# network. A client namespace drives a workload of puts, overwrites and gets
# (tests/net/chaos_tool.cpp) while faults are injected on a schedule; then a
# checker compares every key with the acknowledged writes and removals.
#
# Each round: a SIGKILL and restart, a leave and rejoin, partitions of 5 s
# and 20 s, a node stopped (SIGSTOP) for longer than an operation's time
# limit while writes go on, and a node restarted from a copy of its
# directory taken at the start of the round (cp -r). Where libfaketime is
# installed, one node's clock runs 30 s ahead for the whole run. Every node
# and the client prove one ring secret.
#
#   tests/net/harness.sh BUILD_DIR HOSTS SECONDS_PER_FAULT ROUNDS
#
# Called by scripts/chaos.sh, which builds what it needs. Every namespace and
# node is removed at the end, also after a failure or Ctrl+C. Needs root.
set -euo pipefail

build=$(realpath "$1")
hosts=$2
pace=$3    # seconds of workload around each fault
rounds=$4  # rounds of faults; every second one on slow links

node_bin="$build/nimbret-dht"
id_bin="$build/nimbret-id"
tool="$build/tests/chaos_tool"
run="nbc$$"          # prefix of every namespace this run makes
net="10.197.73"      # private test range, only ever inside the namespaces
port=12345
work=$(mktemp -d /tmp/nimbret-chaos-XXXXXX)
client_ns="$run-client"
bridge_ns="$run-bridge"
declare -a ips=() names=() pids=()
workload_pid=""
failed=1  # until the run passes
report="$work/report.txt"

started=$(date +%s.%N)
# A line of the report, with the seconds since the run began.
say() { printf 'chaos: [%6.1f s] %s\n' "$(awk -v a="$(date +%s.%N)" -v b="$started" 'BEGIN{print a-b}')" "$*" | tee -a "$report"; }

cleanup() {
  local pid ns
  [ -n "$workload_pid" ] && kill -KILL "$workload_pid" 2>/dev/null || true
  for pid in "${pids[@]:-}"; do
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]:-}"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  done
  for ns in $(ip netns list | awk '{print $1}' | grep "^$run-" || true); do
    ip netns del "$ns" 2>/dev/null || true
  done
  if [ -s "$report" ]; then cp "$report" "${CHAOS_REPORT:-/tmp/nimbret-chaos-report.txt}"; fi
  # CHAOS_KEEP=DIR keeps the history and every node's directory for a look;
  # a failed run keeps them in /tmp/nimbret-chaos-failed unless told otherwise.
  local keep=${CHAOS_KEEP:-}
  [ -z "$keep" ] && [ "$failed" -eq 1 ] && keep=/tmp/nimbret-chaos-failed
  if [ -n "$keep" ]; then rm -rf "$keep" && cp -a "$work" "$keep" && echo "chaos: files kept in $keep"; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- hosts -------------------------------------------------------------------

# Host numbers whose node identifiers differ (identifiers collide often).
pick_hosts() {
  local count=$1 n id
  declare -A seen=()
  for n in $(seq 10 240); do
    id=$("$id_bin" "$net.$n" "$port" | awk '{print $2}')
    [ -n "${seen[$id]:-}" ] && continue
    seen[$id]=1
    echo "$n"
    count=$((count - 1))
    [ "$count" -eq 0 ] && return 0
  done
}

# A namespace with one interface on the bridge.
add_host() {  # name address
  local ns="$run-$1" addr=$2 veth="v$1"
  ip netns add "$ns"
  ip -n "$bridge_ns" link add "$veth" type veth peer name eth0 netns "$ns"
  ip -n "$bridge_ns" link set "$veth" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
}

setup_network() {
  if ! ip netns add "$bridge_ns" 2>"$work/netns.err"; then
    echo "chaos: this machine refuses to create network namespaces: $(cat "$work/netns.err")" >&2
    exit 1
  fi
  ip -n "$bridge_ns" link add br0 type bridge
  ip -n "$bridge_ns" link set br0 up
  add_host client "$net.250"
  local i n
  i=0
  for n in $(pick_hosts "$((hosts + 1))"); do
    ips[i]="$net.$n"
    names[i]="h$n"
    i=$((i + 1))
  done
  for i in $(seq 0 "$hosts"); do add_host "${names[i]}" "${ips[i]}"; done
}

# ---- nodes -------------------------------------------------------------------

start_node() {  # index: starts (or restarts, same directory) that host's node
  local i=$1 dir="$work/${names[$1]}" join=() clock=()
  mkdir -p "$dir"
  # Every node proves the ring's secret; so does the client side.
  [ -f "$dir/settings.conf" ] || echo "ring_secret_file = $work/secret" >"$dir/settings.conf"
  [ "$i" -ne 0 ] && join=(-j true -b "${ips[0]}" -d "$port")
  # The node whose clock runs ahead.
  [ "$i" -eq "$ahead" ] && [ -n "$faketime_lib" ] && clock=(env LD_PRELOAD="$faketime_lib" FAKETIME="+30s")
  ip netns exec "$run-${names[i]}" sh -c 'cd "$1" && shift && exec "$@" </dev/null >>out.txt 2>>err.txt' \
    sh "$dir" "${clock[@]}" "$node_bin" -a "${ips[i]}" -p "$port" -n "${names[i]}" "${join[@]}" &
  pids[i]=$!
  if ! ip netns exec "$client_ns" "$tool" up --nodes "${ips[i]}" --timeout 20 >/dev/null; then
    echo "chaos: the node on ${ips[i]} did not start; its stderr:" >&2
    tail -5 "$dir/err.txt" >&2
    return 1
  fi
}

stop_node() {  # index signal: stops that host's node by its PID, bounded
  local i=$1 sig=$2 pid=${pids[$1]} t
  kill "-$sig" "$pid" 2>/dev/null || true
  for t in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pids[i]=""
}

live_nodes() {  # the addresses of the nodes that run, comma-separated
  local i out=()
  for i in "${!pids[@]}"; do [ -n "${pids[i]}" ] && out+=("${ips[i]}"); done
  (IFS=,; echo "${out[*]}")
}

# Waits until the ring of the running nodes is right; reports how long.
settle() {  # what happened
  local took
  if took=$(ip netns exec "$client_ns" "$tool" settle --nodes "$(live_nodes)" --timeout 60); then
    say "ring right again ${took} s after: $1"
  else
    say "ring NOT right within 60 s after: $1"
    unsettled=1
  fi
}

# ---- links -------------------------------------------------------------------

set_phase() { echo "$1" >"$work/phase"; say "phase $1"; }

# Drops P percent of the packets every host receives.
set_loss() {  # percent
  local i ns
  for i in $(seq 0 "$hosts"); do
    ns="$run-${names[i]}"
    ip netns exec "$ns" nft delete table inet chaosloss 2>/dev/null || true
    [ "$1" -eq 0 ] && continue
    ip netns exec "$ns" nft -f - <<EOF
table inet chaosloss {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "eth0" numgen random mod 100 < $1 drop
  }
}
EOF
  done
}

# Whether the kernel has the netem qdisc (many small kernels do not: then
# the runs go without a fixed delay, and say so).
has_netem() {
  ip netns exec "$client_ns" tc qdisc add dev eth0 root netem delay 1ms 2>/dev/null || return 1
  ip netns exec "$client_ns" tc qdisc del dev eth0 root
}

# Shapes every host's sending side: a fixed delay (netem, where the kernel
# has it) or, when slow, a rate limit (tbf: a queue, not a fixed delay).
set_link() {  # normal|slow|none
  local i ns
  for i in $(seq 0 "$hosts"); do
    ns="$run-${names[i]}"
    ip netns exec "$ns" tc qdisc del dev eth0 root 2>/dev/null || true
    if [ "$1" = slow ]; then
      ip netns exec "$ns" tc qdisc add dev eth0 root tbf rate 2mbit burst 32kbit latency 300ms
    elif [ "$1" = normal ] && [ "$netem" -eq 1 ]; then
      ip netns exec "$ns" tc qdisc add dev eth0 root netem delay 10ms 5ms
    fi
  done
}

# Cuts a host off from everyone (every packet in and out dropped), or heals it.
partition() {  # index on|off
  local ns="$run-${names[$1]}"
  if [ "$2" = on ]; then
    ip netns exec "$ns" nft -f - <<EOF
table inet chaoscut {
  chain input { type filter hook input priority -10; policy accept; iifname "eth0" drop; }
  chain output { type filter hook output priority -10; policy accept; oifname "eth0" drop; }
}
EOF
  else
    ip netns exec "$ns" nft delete table inet chaoscut
  fi
}

# ---- the run -----------------------------------------------------------------

faults() {  # round: one of each fault, each followed by settling
  local victim restored
  # A copy of one node's directory now, restored at the end of the round.
  restored=$((1 + ($1 + 3) % (hosts - 1)))
  rm -rf "$work/backup"
  # The node is running: a file removed or renamed while cp walks the
  # directory is missing from the copy, as with any backup of a live node.
  cp -r "$work/${names[restored]}" "$work/backup" 2>/dev/null || true
  [ -d "$work/backup" ] || { say "FAILED: no copy of the directory of ${ips[restored]}"; exit 1; }
  say "copy (cp -r) of the directory of ${ips[restored]} taken"
  victim=$((2 + $1 % (hosts - 2)))
  sleep "$pace"
  say "SIGKILL of ${ips[victim]}, restart after 3 s with the same disk"
  stop_node "$victim" KILL
  sleep 3
  start_node "$victim"
  settle "SIGKILL and restart of ${ips[victim]}"

  victim=$((victim + 1 < hosts ? victim + 1 : 1))
  sleep "$pace"
  say "SIGTERM of ${ips[victim]} (it leaves), rejoin after 2 s"
  stop_node "$victim" TERM
  sleep 2
  start_node "$victim"
  settle "leave and rejoin of ${ips[victim]}"

  victim=$((victim + 1 < hosts ? victim + 1 : 1))
  sleep "$pace"
  say "partition of ${ips[victim]} for 5 s"
  partition "$victim" on
  sleep 5
  partition "$victim" off
  settle "5 s partition of ${ips[victim]}"

  # Long enough for the host to give up on every peer and they on it.
  victim=$((victim + 1 < hosts ? victim + 1 : 1))
  sleep "$pace"
  say "partition of ${ips[victim]} for 20 s"
  partition "$victim" on
  sleep 20
  partition "$victim" off
  settle "20 s partition of ${ips[victim]}"

  # Writes that wait in a stopped node's sockets must not be carried out
  # when it runs again, after their senders gave up on them.
  victim=$((victim + 1 < hosts ? victim + 1 : 1))
  sleep "$pace"
  say "SIGSTOP of ${ips[victim]} for 10 s (longer than an operation's 6 s)"
  kill -STOP "${pids[victim]}"
  sleep 10
  kill -CONT "${pids[victim]}"
  settle "SIGSTOP of ${ips[victim]}"

  sleep "$pace"
  say "${ips[restored]} killed and restarted from the copy of its directory taken this round"
  stop_node "$restored" KILL
  # The node's own output goes on across the restore (it is not data): a
  # failed run's report needs what the node logged before it.
  for f in out.txt err.txt; do cp "$work/${names[restored]}/$f" "$work/$f.before-restore" 2>/dev/null || true; done
  rm -rf "${work:?}/${names[restored]}"
  cp -r "$work/backup" "$work/${names[restored]}"
  for f in out.txt err.txt; do mv "$work/$f.before-restore" "$work/${names[restored]}/$f" 2>/dev/null || true; done
  start_node "$restored"
  settle "restart of ${ips[restored]} from an older copy of its directory"
}

main() {
  for bin in "$node_bin" "$id_bin" "$tool"; do [ -x "$bin" ] || { echo "chaos: $bin is missing" >&2; exit 1; }; done
  setup_network
  say "$hosts hosts on $net.0/24 (one more joins later), nodes on port $port, workload client on $net.250"
  unsettled=0
  netem=0
  if has_netem; then
    netem=1
    say "links: 2% loss and a delay of 10 ms +- 5 ms (netem) on every host from phase loss2 on"
  else
    say "links: 2% loss on every host from phase loss2 on; no fixed delay (this kernel has no netem qdisc)"
  fi
  # The ring runs with a secret that every node and the client prove.
  head -c 32 /dev/urandom | base64 >"$work/secret"
  chmod 0600 "$work/secret"
  export NIMBRET_SECRET_FILE="$work/secret"
  say "every node and the workload client prove a ring secret"
  ahead=1
  faketime_lib=""
  for lib in /usr/lib/*/faketime/libfaketime.so.1; do [ -e "$lib" ] && faketime_lib=$lib; done
  if [ -n "$faketime_lib" ]; then
    say "the clock of ${ips[ahead]} runs 30 s ahead (libfaketime)"
  else
    say "no libfaketime on this machine: every clock agrees"
  fi
  local i
  for i in $(seq 0 $((hosts - 1))); do start_node "$i"; done
  pids[hosts]=""  # the host that joins later
  settle "the first $hosts joins"

  set_phase clean
  ip netns exec "$client_ns" "$tool" workload --nodes "$(live_nodes)" --history "$work/history" \
    --phase-file "$work/phase" --seconds 100000 >"$work/workload.out" 2>&1 &
  workload_pid=$!
  sleep "$pace"
  set_phase loss2
  set_loss 2
  set_link normal
  faults 0
  sleep "$pace"
  say "a new host ${ips[hosts]} joins"
  start_node "$hosts"
  settle "the join of ${ips[hosts]}"
  for round in $(seq 1 $((rounds - 1))); do
    if [ $((round % 2)) -eq 1 ]; then
      set_phase "slow-loss2-$round"
      set_link slow
      faults "$round"
      set_link normal
    else
      set_phase "loss2-$round"
      faults "$round"
    fi
  done
  sleep "$pace"
  # The workload ends; links heal; the ring settles; then every key is read.
  echo stop >"$work/phase"
  wait "$workload_pid"
  workload_pid=""
  cat "$work/workload.out" | tee -a "$report"
  set_loss 0
  set_link none
  settle "the links healed"
  sleep 3
  local verdict key
  set +e
  ip netns exec "$client_ns" "$tool" check --nodes "$(live_nodes)" --history "$work/history" | tee -a "$report"
  verdict=${PIPESTATUS[0]}
  set -e
  # Where the files and tombstones of keys read as lost or resurrected are,
  # with their versions, and the history of each (the kept files are gone
  # once a CI machine ends).
  local file
  for key in $(grep -o '^  \(lost\|resurrected\): [^ ]*' "$report" | awk '{print $2}' | sort -u); do
    for file in $(cd "$work" && ls -d h*/data/"$key" h*/replicas/"$key" h*/removed/"$key" h*/replicas-removed/"$key" 2>/dev/null); do
      say "$key: $file version $(getfattr --only-values -n user.nimbret.version "$work/$file" 2>/dev/null | awk '{print $1}') modified $(stat -c %y "$work/$file")"
    done
    grep -P "\t$key\t" "$work/history" | sed "s/^/chaos:   history: /" | tee -a "$report" || true
  done
  if [ "$unsettled" -ne 0 ]; then
    say "FAILED: the ring did not settle after a fault"
    exit 1
  fi
  [ "$verdict" -eq 0 ] || { say "FAILED: lost, resurrected, corrupt or unavailable acknowledged writes"; exit 1; }
  say "passed"
  failed=0
}

main
