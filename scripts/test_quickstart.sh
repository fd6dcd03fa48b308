#!/usr/bin/env bash
# Runs the README's quick start ("A ring of three in a minute") exactly as
# written and checks what the README says it prints.
#
#   scripts/test_quickstart.sh            run it
#   scripts/test_quickstart.sh --dry-run  print the extracted script only
#
# The ```sh quickstart blocks of README.md are concatenated, in order, into
# one script, which runs with `bash -e` from the repository root under
# `timeout 300`. Its output is checked afterwards: the ring of three on
# 127.0.0.1 ports 26500, 26502 and 26503, the value `blue` read back, curl's
# empty reply to /put (exit 52), `round` and the `+` of /store. Whatever
# happens, every node started here is stopped by its PID at the end
# (scripts/ring.sh stop, then SIGKILL for any PID of ./ring/pids left).
set -euo pipefail
cd "$(dirname "$0")/.."

readonly PORTS=(26500 26502 26503)  # the ports the README names
readonly LIMIT=300                  # seconds for the whole quick start

say() { echo "quick start: $*"; }
fail() {
  say "FAILED: $*" >&2
  exit 1
}

# The ```sh quickstart blocks, in order, without their fences.
extract() {
  awk '
    /^```sh quickstart[[:space:]]*$/ { inside = 1; blocks++; next }
    inside && /^```[[:space:]]*$/   { inside = 0; next }
    inside                          { print }
    END { if (inside) exit 3; if (!blocks) exit 4 }
  ' README.md
}

script=$(extract) || fail "README.md has no complete \`\`\`sh quickstart block"
blocks=$(grep -c '^```sh quickstart' README.md)
if [ "${1:-}" = "--dry-run" ]; then
  printf '%s\n' "$script"
  exit 0
fi
[ $# -eq 0 ] || { echo "usage: $0 [--dry-run]" >&2; exit 2; }
say "$blocks blocks, $(printf '%s\n' "$script" | wc -l) lines extracted from README.md"

# The quick start starts its ring from here; never touch a ring that runs
# already, nor run where the README's ports are taken (ring.sh would pick
# others than the README names).
[ ! -e ring/pids ] || fail "a ring runs from $PWD already (ring/pids); stop it with scripts/ring.sh stop"
for port in "${PORTS[@]}"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    fail "something listens on 127.0.0.1:$port, a port the README's ring uses"
  fi
done
say "ports ${PORTS[*]} on 127.0.0.1 are free"

work=$(mktemp -d /tmp/nimbret-quickstart-XXXXXX)
printf '%s\n' "$script" >"$work/quickstart.sh"
log="$work/output.txt"
seen="$work/pids"  # every "PID PORT" line ring/pids held while it ran
: >"$seen"
runner=""
passed=0

# A node of ours: alive, and still the nimbret-dht started on that port.
our_node() {  # pid port
  kill -0 "$1" 2>/dev/null &&
    tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -q -- "nimbret-dht .*-p $2 "
}

note_pids() {
  if [ -f ring/pids ]; then cat ring/pids >>"$seen" 2>/dev/null || true; fi
}

cleanup() {
  local status=$? pid port
  trap - EXIT INT TERM
  # The quick start itself, if it still runs: timeout leads its own process
  # group, so the group holds the script and scripts/ring.sh (which stops
  # its nodes on SIGTERM); the nodes run in sessions of their own.
  if [ -n "$runner" ] && pgrep -g "$runner" >/dev/null; then
    say "stopping the quick start (process group $runner)"
    kill -TERM -- "-$runner" 2>/dev/null || true
    # scripts/ring.sh stops its nodes on SIGTERM; give it the time to.
    for _ in $(seq 900); do pgrep -g "$runner" >/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  note_pids
  if [ -f ring/pids ]; then
    say "stopping the ring (scripts/ring.sh stop)"
    scripts/ring.sh stop || true
  fi
  while read -r pid port; do
    [ -n "$pid" ] || continue
    if our_node "$pid" "$port"; then
      say "node on port $port (pid $pid) still runs: killed"
      kill -KILL "$pid" 2>/dev/null || true
      status=1
    fi
  done < <(sort -u "$seen")
  if [ "$status" -eq 0 ] && [ "$passed" -eq 1 ]; then
    rm -rf "$work"
    say "ok"
  else
    say "FAILED; the script and its output are in $work" >&2
    [ "$status" -ne 0 ] || status=1
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "running the quick start (timeout ${LIMIT} s; scripts/ring.sh builds into build/ first)"
timeout "$LIMIT" bash -e "$work/quickstart.sh" </dev/null >"$log" 2>&1 &
runner=$!

# While it runs: note the nodes' PIDs, and stop at once when ring.sh printed
# other ports than the README's, or ended before it started its ring (the
# quick start would wait for the ring until its time is up).
announced=0
ring_seen=0
while kill -0 "$runner" 2>/dev/null; do
  note_pids
  if pgrep -g "$runner" -f 'ring\.sh 3' >/dev/null; then
    ring_seen=1
  elif [ "$ring_seen" -eq 1 ] && [ "$announced" -eq 0 ]; then
    echo "---- last lines of the quick start's output:" >&2
    tail -n 30 "$log" >&2
    fail "scripts/ring.sh ended before its ring of three was up"
  fi
  printed=$(awk '$1 ~ /^node[0-9]+$/ && $2 == "port" { print $3 }' "$log" | head -n 3 | xargs)
  if [ "$announced" -eq 0 ] && [ "$(wc -w <<<"$printed")" -eq 3 ]; then
    announced=1
    say "scripts/ring.sh started nodes on ports $printed"
    [ "$printed" = "${PORTS[*]}" ] ||
      fail "scripts/ring.sh chose ports $printed, the README names ${PORTS[*]}"
  fi
  sleep 0.2
done
status=0
wait "$runner" || status=$?
runner=""
note_pids
if [ "$status" -ne 0 ]; then
  echo "---- last lines of the quick start's output:" >&2
  tail -n 30 "$log" >&2
  [ "$status" -ne 124 ] || fail "the quick start did not finish within $LIMIT s"
  fail "the quick start ended with status $status"
fi
say "the quick start ran to its end (status 0)"

# What the README says the blocks print.
expect() {  # description, grep -E pattern of a whole line, least count
  local n
  n=$(grep -cE "^($2)\$" "$log" || true)
  [ "$n" -ge "${3:-1}" ] || fail "$1: expected a line matching '$2' ${3:-1} time(s), found $n"
  say "$1"
}
[ "$announced" -eq 1 ] || fail "scripts/ring.sh never printed its ring"
walk=$(grep -E '^[0-9]+ 127\.0\.0\.1:[0-9]+$' "$log" | paste -sd, -)
[ "$walk" = "124 127.0.0.1:26500,321 127.0.0.1:26503,35 127.0.0.1:26502" ] ||
  fail "nimbret ring: expected 124 127.0.0.1:26500, 321 127.0.0.1:26503, 35 127.0.0.1:26502; found '$walk'"
say "nimbret ring listed the three nodes in ring order"
expect "nimbret get read back blue (before and after a node left)" 'blue' 2
expect "nimbret status described the node on 26502" 'address: 127\.0\.0\.1:26502'
expect "curl's /put: 'curl: (52) Empty reply from server'" 'curl: \(52\) Empty reply from server'
expect "curl's /put exited 52" 'exit 52'
expect "curl's /get read back round" 'round'
expect "curl's /store answered +" '\+'
expect "scripts/ring.sh stop stopped the remaining nodes" 'stopping node on port [0-9]+ \(pid [0-9]+\)\.\.\. left' 2
[ ! -e ring/pids ] || fail "ring/pids is still there after scripts/ring.sh stop"
passed=1
