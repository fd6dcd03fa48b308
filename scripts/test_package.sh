#!/usr/bin/env bash
# Checks a nimbret-dht package for this machine's architecture as an
# operator meets it:
#   1. its metadata (name, the version set in CMakeLists.txt, the conffile);
#   2. its files, unpacked with dpkg -x into a throwaway root: the settings
#      hold no key, the data directory links to them, and systemd-analyze
#      verifies the unit there and rates its sandboxing;
#   3. the unpacked node run as the service runs it: from /var/lib/nimbret
#      (the throwaway root's, mounted over the real one in a mount namespace
#      of its own, so nothing outside the root changes), with the packaged
#      settings, no standard input, an unprivileged user; a pair put through
#      the packaged client, SIGTERM, exit status 0, the pair still in
#      /var/lib/nimbret/data, and read again after a restart;
#   4. with --install (needs root; CI): a real apt install, which must create
#      the nimbret user and give it the data directory, and a purge, which
#      must keep stored pairs. The package is removed again at the end.
# A package for another architecture (arm64 on an x86-64 machine) gets
# steps 1 to 3, its programs run under qemu-user.
# Usage: scripts/test_package.sh DEB [--install]
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(realpath "$1")
install=0
[ "${2:-}" = "--install" ] && install=1

fail() {
  echo "package test: $*" >&2
  exit 1
}
step() { echo "package test: $*"; }

scripts/install_missing.sh systemd util-linux
[ "$(id -u)" -eq 0 ] || fail "needs root (a mount namespace, a user for the node)"

# 1. Metadata.
version=$(sed -n 's/^project(nimbret_dht VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(dpkg-deb -f "$deb" Package)" = "nimbret-dht" ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"
arch=$(dpkg-deb -f "$deb" Architecture)
emulator=""
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  [ "$arch" = "arm64" ] && emulator=$(command -v qemu-aarch64) ||
    fail "cannot run a package for $arch here"
  [ "$install" -eq 0 ] || fail "--install needs a package for this machine's architecture"
fi
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/nimbret/settings.conf ||
  fail "/etc/nimbret/settings.conf is not a conffile"
step "metadata: nimbret-dht $version $arch, settings are a conffile"

# 2. The files in a throwaway root.
root=$(mktemp -d /tmp/nimbret-package.XXXXXX)
chmod 0755 "$root"  # like /: the node runs as an unprivileged user
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill -KILL "$node_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
dpkg -x "$deb" "$root"
for f in usr/bin/nimbret-dht usr/bin/nimbret usr/bin/nimbret-id etc/nimbret/settings.conf \
  lib/systemd/system/nimbret-dht.service usr/share/doc/nimbret-dht/copyright \
  usr/share/man/man1/nimbret-dht.1.gz; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
[ "$(readlink "$root/var/lib/nimbret/settings.conf")" = "/etc/nimbret/settings.conf" ] ||
  fail "/var/lib/nimbret/settings.conf does not link to /etc/nimbret/settings.conf"
if grep -Eq '^[[:space:]]*enc_(key|iv)[[:space:]]' "$root/etc/nimbret/settings.conf"; then
  fail "the packaged settings hold an encryption key"
fi
unit="$root/lib/systemd/system/nimbret-dht.service"
for line in User=nimbret WorkingDirectory=/var/lib/nimbret ExecStart=/usr/bin/nimbret-dht \
  StandardInput=null Restart=on-failure ProtectSystem=strict ReadWritePaths=/var/lib/nimbret \
  NoNewPrivileges=yes PrivateTmp=yes ProtectHome=yes; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
# systemd-analyze resolves the unit's dependencies and ExecStart inside the
# root: give it the system's targets. It only warns about unknown or bad
# settings, so any output is a failure.
mkdir -p "$root/usr/lib/systemd/system"
cp /lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
verify_unit() {
  local out
  if ! out=$(systemd-analyze verify --man=no "$@" nimbret-dht.service 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify $*: $out"
  fi
}
verify_unit --root="$root"
exposure=$(systemd-analyze security --offline=yes --root="$root" --threshold=20 nimbret-dht.service |
  grep "Overall exposure level") || fail "sandboxing rated above 2.0 by systemd-analyze security"
step "files: the unit verifies; ${exposure#→ }"

# 3. The unpacked node, run as the service runs it.
client() { $emulator "$root/usr/bin/nimbret" -n 127.0.0.1:12345 "$@"; }
if (exec 3<>/dev/tcp/127.0.0.1/12345) 2>/dev/null; then
  fail "port 12345 (the packaged settings' port) is in use here"
fi
user=65534  # nobody: the node must need no privilege
chown -R "$user:$user" "$root/var/lib/nimbret"
chmod 0750 "$root/var/lib/nimbret"
cp /etc/hosts /etc/nsswitch.conf "$root/etc/"
log="$root/node.log"
start_node() {
  # /etc and /var/lib of the throwaway root stand in for the real ones.
  unshare --mount --propagation private sh -c '
    mount --bind "$1/etc" /etc && mount --bind "$1/var/lib" /var/lib &&
    cd /var/lib/nimbret &&
    exec setpriv --reuid "$2" --regid "$2" --clear-groups --no-new-privs $3 "$1/usr/bin/nimbret-dht"' \
    sh "$root" "$user" "$emulator" </dev/null >>"$log" 2>&1 &
  node_pid=$!
  await_node client
}
# Waits (10 s at most) until the node answers the client given as arguments.
await_node() {
  for _ in $(seq 50); do
    "$@" status >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  fail "the node did not answer within 10 s: $(cat "$log")"
}
stop_node() {
  kill -TERM "$node_pid"
  local status=0
  wait "$node_pid" || status=$?
  node_pid=""
  [ "$status" -eq 0 ] || fail "the node ended with status $status after SIGTERM: $(cat "$log")"
}
start_node
client put packaged-key "a value kept across restarts" || fail "put through the packaged client"
stop_node
[ "$(cat "$root/var/lib/nimbret/data/packaged-key")" = "a value kept across restarts" ] ||
  fail "the pair is not in /var/lib/nimbret/data after SIGTERM"
[ "$(stat -c %u "$root/var/lib/nimbret/data/packaged-key")" = "$user" ] || fail "owner of the pair file"
start_node
[ "$(client get packaged-key)" = "a value kept across restarts" ] || fail "get after a restart"
stop_node
grep -q "Console closed: standard input ended" "$log" || fail "the console did not see its input end"
step "run${emulator:+ (under $emulator)}: put, SIGTERM (status 0), the pair kept in /var/lib/nimbret/data and read after a restart"

[ "$install" -eq 1 ] || exit 0

# 4. A real install and purge on this machine.
if dpkg-query -W -f='${Status}' nimbret-dht 2>/dev/null | grep -q installed || getent passwd nimbret >/dev/null ||
  [ -e /var/lib/nimbret ]; then
  fail "nimbret-dht, the nimbret user or /var/lib/nimbret is here already: --install needs a machine without them"
fi
remove_installed() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq nimbret-dht >/dev/null 2>&1 || true
  rm -rf /var/lib/nimbret
  userdel nimbret 2>/dev/null || true
  groupdel nimbret 2>/dev/null || true
  cleanup
}
trap remove_installed EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
getent passwd nimbret | grep -q ":/var/lib/nimbret:" || fail "no nimbret system user with home /var/lib/nimbret"
[ "$(stat -c '%U:%G %a' /var/lib/nimbret)" = "nimbret:nimbret 750" ] || fail "/var/lib/nimbret: $(stat -c '%U:%G %a' /var/lib/nimbret)"
[ "$(stat -c '%U:%G %a' /etc/nimbret/settings.conf)" = "root:nimbret 640" ] ||
  fail "/etc/nimbret/settings.conf: $(stat -c '%U:%G %a' /etc/nimbret/settings.conf)"
verify_unit
(cd /var/lib/nimbret && exec setpriv --reuid nimbret --regid nimbret --init-groups /usr/bin/nimbret-dht) \
  </dev/null >>"$log" 2>&1 &
node_pid=$!
await_node nimbret -n 127.0.0.1:12345
nimbret -n 127.0.0.1:12345 put installed-key v || fail "put to the installed node"
stop_node
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq nimbret-dht >/dev/null 2>&1
[ ! -e /usr/bin/nimbret-dht ] && [ ! -e /etc/nimbret/settings.conf ] || fail "purge left the package's files"
[ "$(cat /var/lib/nimbret/data/installed-key)" = "v" ] || fail "purge removed the stored pairs"
step "install: the nimbret user owns /var/lib/nimbret, settings root:nimbret 0640, the unit verifies; purge keeps the pairs"
