#!/usr/bin/env bash
# The packaged units under a real systemd: a Debian 12 root with systemd booted in a container
# (systemd-nspawn, loopback only), the package installed there, and hubrik-server@5601 driven
# with systemctl the way an administrator drives it:
#   - systemd-analyze verify has nothing to say about the installed units;
#   - the start returns once the server listens (Type=notify, READY=1), and the Status: line
#     counts the clients;
#   - systemctl reload re-reads the ban file, and a ban set on the admin socket is written to
#     the ban file in /var/lib/hubrik-server;
#   - a live upgrade with a client connected keeps the client, moves systemd's MainPID to the
#     new process, and the new process keeps the watchdog fed past WatchdogSec; a crash of
#     the new process is noticed and restarted;
#   - options the server refuses (exit status 64 and 78) leave the unit failed, not
#     restarting, while a port held by someone else (exit status 1) is tried again;
#   - systemctl stop, after an upgrade too, ends the server with SIGTERM and its last lines;
#     a server that ended by itself (a drain) leaves the unit inactive, not failed.
#
# Run as root: packaging/tests/systemd_test.sh [BUILD_DIR]   (default build/package)
# The package is built in BUILD_DIR as packaging/tests/package_test.sh builds it (nothing to
# do after that test). The root is made once with debootstrap from the Debian mirror
# (HUBRIK_DEBIAN_MIRROR, as the fresh-root test) and kept in BUILD_DIR/systemd-root for later
# runs, which boot a copy of it; it is made again when the package's dependencies change.
# Needs debootstrap and systemd-nspawn (apt-get install debootstrap systemd-container).
# Where systemd cannot boot in a container here, the test says so on a "SKIP (systemd):" line
# and exits 0; a failure after the boot fails. Whatever happens, the exit trap stops the
# clients and the container it started (by pid) and removes the copy.
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$(realpath -m "${1:-$source_dir/build/package}")"
readonly source_dir build_dir
readonly cache_dir="$build_dir/systemd-root"
readonly base="$cache_dir/base"
readonly mirror="${HUBRIK_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
readonly machine=hubrik-systemd-test
readonly unit=hubrik-server@5601.service
readonly port=5601
readonly socket=/run/hubrik-server/5601.sock
readonly bans=/var/lib/hubrik-server/bans
readonly started_at=$SECONDS

nspawn_pid=""
leader=""
client_pids=()
copy=""
work_dir=""

say() { printf '== systemd: %s\n' "$*"; }
fail() {
    printf 'FAIL (systemd): %s\n' "$*" >&2
    exit 1
}
skip() {
    printf 'SKIP (systemd): %s\n' "$*"
    exit 0
}

cleanup() {
    local status=$?
    set +e
    local pid
    for pid in "${client_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # SIGTERM asks systemd-nspawn to power the container off cleanly.
        kill -TERM "$nspawn_pid" 2>/dev/null
        for _ in $(seq 100); do
            kill -0 "$nspawn_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$nspawn_pid" 2>/dev/null
        wait "$nspawn_pid" 2>/dev/null
    fi
    # The container's mounts live in its own mount namespace, gone with it.
    [ -n "$copy" ] && rm -rf "$copy"
    if [ -n "$work_dir" ]; then
        [ "$status" -ne 0 ] && [ -f "$work_dir/boot.log" ] && tail -n 20 "$work_dir/boot.log" >&2
        rm -rf "$work_dir"
    fi
    if [ "$status" -eq 0 ]; then
        say "done in $((SECONDS - started_at)) s"
    else
        echo "systemd test FAILED after $((SECONDS - started_at)) s" >&2
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap and systemd-nspawn need it)"
command -v debootstrap >/dev/null || fail "debootstrap is not installed (apt-get install debootstrap)"
command -v systemd-nspawn >/dev/null ||
    fail "systemd-nspawn is not installed (apt-get install systemd-container)"
for tool in nsenter cmake cpack dpkg-deb timeout flock; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done
# Two runs at once would share the cached root and the container's name.
exec 9>/run/lock/hubrik-systemd-test.lock
flock -w 600 9 || fail "another systemd test is still running"
# This shell's own service manager, if any, is not the container's.
unset NOTIFY_SOCKET WATCHDOG_USEC WATCHDOG_PID

# ---------------------------------------------------------------------------------------------
say "the package, built in $build_dir"
work_dir="$(mktemp -d /tmp/hubrik-systemd-test.XXXXXX)"
timeout 300 cmake --preset release -B "$build_dir" -S "$source_dir" >"$work_dir/build.log" 2>&1 &&
    timeout 1800 cmake --build "$build_dir" -j "${HUBRIK_PACKAGE_JOBS:-2}" >>"$work_dir/build.log" 2>&1 &&
    (cd "$build_dir" && timeout 300 cpack -G DEB >>"$work_dir/build.log" 2>&1) ||
    { tail -n 30 "$work_dir/build.log" >&2; fail "building the package"; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
deb="$build_dir/hubrik-server_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"
mkdir "$work_dir/deb"
cp "$deb" "$work_dir/deb/hubrik-server.deb"

# ---------------------------------------------------------------------------------------------
# The root: systemd and D-Bus to boot, man-db so that verify checks the units' manual page,
# and what the package depends on (the container has no network to fetch it).
depends="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/[[:space:]]//g' | sort -u)"
packages="$(printf '%s\n' systemd systemd-sysv dbus man-db "$depends" | sort -u | paste -sd, -)"
if [ -f "$base/.hubrik-packages" ] && [ "$(cat "$base/.hubrik-packages")" = "$packages" ]; then
    say "reusing the root in $base"
else
    say "making a Debian 12 root with $packages in $base"
    rm -rf "$base" "$base.new"
    mkdir -p "$cache_dir"
    timeout 900 debootstrap --variant=minbase --include="$packages" bookworm "$base.new" "$mirror" \
        >"$work_dir/debootstrap.log" 2>&1 ||
        { tail -n 20 "$work_dir/debootstrap.log" >&2; fail "debootstrap could not make the root from $mirror"; }
    printf '%s\n' "$packages" >"$base.new/.hubrik-packages"
    mv "$base.new" "$base"
fi
say "root ready after $((SECONDS - started_at)) s"

# Each run boots a copy, so nothing of one run reaches the next.
copy="$cache_dir/run.$$"
cp -a "$base" "$copy"

# ---------------------------------------------------------------------------------------------
say "booting systemd in a container"
# The container is on a unified cgroup hierarchy, as Debian 12 boots by default, wherever this
# machine has one mounted; only there does systemd get reliable word of processes leaving.
if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] || [ -d /sys/fs/cgroup/unified ]; then
    export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
fi
nspawn_options=(--quiet --boot --directory="$copy" --machine="$machine" --register=no
    --private-network --console=pipe --bind-ro="$work_dir/deb:/mnt/hubrik")
# Without a service manager here, there is nobody to make a scope for the container: it stays
# in this process's cgroup.
[ -d /run/systemd/system ] || nspawn_options+=(--keep-unit)
systemd-nspawn "${nspawn_options[@]}" </dev/null >"$work_dir/boot.log" 2>&1 &
nspawn_pid=$!

for _ in $(seq 300); do
    kill -0 "$nspawn_pid" 2>/dev/null ||
        skip "systemd-nspawn ended at once: $(tail -n 3 "$work_dir/boot.log" | tr '\n' ' ')"
    for child in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do
        [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
    done
    [ -n "$leader" ] && break
    sleep 0.1
done
[ -n "$leader" ] || skip "no systemd in the container within 30 s: $(tail -n 3 "$work_dir/boot.log" | tr '\n' ' ')"

# A command in the container, with its environment rather than this shell's.
box() {
    timeout 60 nsenter --target "$leader" --all /usr/bin/env -i \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# systemctl answers once the manager's socket is up, early in the boot.
state=""
for _ in $(seq 300); do
    state="$(box systemctl is-system-running --wait 2>&1)" || true
    case "$state" in *"Failed to connect"*) sleep 0.1 ;; *) break ;; esac
done
case "$state" in
    running) ;;
    degraded) echo "booted degraded: $(box systemctl --failed --no-legend --plain | tr '\n' ' ')" ;;
    *) skip "systemd in the container did not finish booting ('$state')" ;;
esac
say "systemd $(box systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') is running after $((SECONDS - started_at)) s"

property() { box systemctl show -P "$2" "$1"; }
journal() { box journalctl -q -u "$1" -o cat --no-pager; }
# Waits up to SECONDS for a unit property to read VALUE.
wait_property() {
    local unit_name=$1 name=$2 wanted=$3 seconds=$4 value=""
    for _ in $(seq $((seconds * 10))); do
        value="$(property "$unit_name" "$name")"
        [ "$value" = "$wanted" ] && return 0
        sleep 0.1
    done
    fail "$unit_name: $name is '$value', wanted '$wanted'"
}
# A client in the container's network, handshaking as NAME; what it hears goes to LOG.
connect_client() {
    local name=$1 log=$2
    nsenter --target "$leader" --net bash -c \
        'exec 5<>"/dev/tcp/127.0.0.1/$1"; printf "CC2~0~1~20~%s\n" "$2" >&5; exec cat <&5' \
        client "$port" "$name" >"$log" 2>&1 &
    client_pids+=($!)
}
wait_for_line() {
    local log=$1 wanted=$2
    for _ in $(seq 50); do
        grep -qxF -- "$wanted" "$log" && return 0
        sleep 0.1
    done
    fail "the client did not hear '$wanted' (heard: $(tr '\n' ' ' <"$log"))"
}

# ---------------------------------------------------------------------------------------------
say "dpkg -i and systemd-analyze verify"
box dpkg -i /mnt/hubrik/hubrik-server.deb >"$work_dir/dpkg.log" 2>&1 ||
    { cat "$work_dir/dpkg.log" >&2; fail "dpkg -i in the container"; }
verify="$(box systemd-analyze verify /usr/lib/systemd/system/hubrik-server.service \
    "/usr/lib/systemd/system/$unit" 2>&1)" || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify complains: $verify"

say "start: active once the server listens, the client count in Status:"
printf 'HUBRIK_LOBBY_OPTS="--admin-socket %s --ban-file %s --event-log /var/log/hubrik-server/%s.jsonl"\n' \
    "$socket" "$bans" "$port" | box tee "/etc/default/hubrik-server-$port" >/dev/null
box systemctl start "$unit" || { journal "$unit" >&2; fail "systemctl start $unit"; }
[ "$(property "$unit" Type)" = notify ] || fail "$unit is not Type=notify"
[ "$(property "$unit" ActiveState)" = active ] || fail "$unit is not active after the start"
# Type=notify: the start returned on READY=1, so the port takes a client at once.
journal "$unit" | grep -qxF "Listening on port $port (all IPv6 and IPv4 addresses)." ||
    fail "no listening line in the journal"
[ "$(property "$unit" StatusText)" = "0 clients" ] || fail "Status: '$(property "$unit" StatusText)'"
first_pid="$(property "$unit" MainPID)"
connect_client first "$work_dir/first.log"
wait_property "$unit" StatusText "1 client" 6
echo "MainPID $first_pid, Status: 1 client"

say "live upgrade with a client connected"
upgrade="$(box hubrik-cli admin --socket "$socket" upgrade)" || fail "hubrik-cli admin upgrade: $upgrade"
upgraded_at=$SECONDS
new_pid="$(printf '%s\n' "$upgrade" | awk '$1 == "pid" { print $2 }')"
[ -n "$new_pid" ] && [ "$new_pid" != "$first_pid" ] || fail "the upgrade names no new process: $upgrade"
wait_property "$unit" MainPID "$new_pid" 5
[ "$(property "$unit" ActiveState)" = active ] || fail "$unit is not active after the upgrade"
connect_client second "$work_dir/second.log"
wait_for_line "$work_dir/first.log" "CC2~2~~~1~20~second"
echo "MainPID $first_pid -> $new_pid, still active; the first client heard the second arrive"

# While the watchdog's 30 s run, the reload, the ban file and the refused starts.
say "systemctl reload re-reads the ban file; a ban is written to it"
printf '198.51.100.0/24 never 0 2027-01-02T04:00:00Z written by hand\n' | box tee -a "$bans" >/dev/null
box systemctl reload "$unit" || { journal "$unit" | tail -n 5 >&2; fail "systemctl reload $unit"; }
box hubrik-cli admin --socket "$socket" bans | grep -q '198\.51\.100\.0/24 .*written by hand' ||
    fail "the reload did not read the ban written by hand"
box hubrik-cli admin --socket "$socket" ban 203.0.113.7 --reason 'set on the socket' >/dev/null ||
    { journal "$unit" | tail -n 3 >&2; fail "a ban on the admin socket was not recorded"; }
box grep -q '^203\.0\.113\.7 .*set on the socket$' "$bans" || fail "the ban is not in $bans"

say "starts refused by their options stay failed; a port held by someone else is tried again"
refused=hubrik-server@5602.service
for refusal in "64|--max-clients lots" "78|--ban-file /etc"; do
    IFS='|' read -r expected options <<<"$refusal"
    printf 'HUBRIK_LOBBY_OPTS="%s"\n' "$options" | box tee /etc/default/hubrik-server-5602 >/dev/null
    ! box systemctl start "$refused" 2>/dev/null || fail "$options: the start succeeded"
    sleep 2.5   # past RestartSec=2s: a restart would have come
    [ "$(property "$refused" ExecMainStatus)" = "$expected" ] ||
        fail "$options: exit status $(property "$refused" ExecMainStatus), expected $expected"
    [ "$(property "$refused" ActiveState)" = failed ] || fail "$options: $(property "$refused" ActiveState)"
    [ "$(property "$refused" NRestarts)" = 0 ] || fail "$options: restarted"
    box systemctl reset-failed "$refused"
    echo "$options: exit status $expected, failed, not restarted"
done
box rm -f /etc/default/hubrik-server-5602
# Port 5601 is the running lobby's: exit status 1, which may clear, so systemd tries again.
held=hubrik-server@5601-held.service
box mkdir -p "/etc/systemd/system/$held.d"
printf '[Service]\nExecStart=\nExecStart=/usr/bin/hubrik-server %s\n' "$port" |
    box tee "/etc/systemd/system/$held.d/port.conf" >/dev/null
box systemctl daemon-reload
box systemctl start "$held" 2>/dev/null || true
wait_property "$held" NRestarts 1 5
box systemctl stop "$held"
journal "$held" | grep -q 'Main process exited, code=exited, status=1/FAILURE' ||
    { journal "$held" | tail -n 5 >&2; fail "the lobby on a held port did not exit with status 1"; }
echo "port held: exit status 1, restarted"

# The same server kept from saying READY=1: it listens, yet the unit never becomes active.
# So the start above was the server's word, not the listening socket's.
silent=hubrik-server@5603.service
box mkdir -p "/etc/systemd/system/$silent.d"
printf '[Service]\nUnsetEnvironment=NOTIFY_SOCKET\nTimeoutStartSec=3s\nRestart=no\n' |
    box tee "/etc/systemd/system/$silent.d/silent.conf" >/dev/null
box systemctl daemon-reload
! box systemctl start "$silent" 2>/dev/null || fail "$silent became active without READY=1"
[ "$(property "$silent" Result)" = timeout ] || fail "$silent: '$(property "$silent" Result)', not a timeout"
journal "$silent" | grep -qxF 'Listening on port 5603 (all IPv6 and IPv4 addresses).' ||
    fail "$silent did not listen"
box systemctl reset-failed "$silent"
echo "without READY=1: listening, never active, the start timed out"

say "the watchdog, fed by the new process, past WatchdogSec"
watchdog="$(property "$unit" WatchdogUSec)"
[ "$watchdog" = 30s ] || fail "WatchdogUSec is '$watchdog'"
while [ $((SECONDS - upgraded_at)) -lt 36 ]; do sleep 1; done
[ "$(property "$unit" ActiveState)" = active ] || fail "$unit is not active 36 s after the upgrade"
[ "$(property "$unit" MainPID)" = "$new_pid" ] || fail "MainPID moved from $new_pid"
[ "$(property "$unit" NRestarts)" = 0 ] || fail "$unit was restarted"
! journal "$unit" | grep -q 'Watchdog timeout' || fail "the watchdog fired"
printf 'SM~1~after the watchdog\n' | nsenter --target "$leader" --net bash -c \
    'exec 5<>"/dev/tcp/127.0.0.1/$1"; printf "CC2~0~1~20~third\n" >&5; sleep 0.3; cat >&5; sleep 0.3' \
    client "$port"
wait_for_line "$work_dir/first.log" "SM~3~after the watchdog"
echo "active 36 s after the upgrade under process $new_pid, no restart; the first client still hears"

say "systemctl stop after the upgrade: SIGTERM, the last lines"
box systemctl stop "$unit"
[ "$(property "$unit" Result)" = success ] || fail "the stop ended with '$(property "$unit" Result)'"
journal "$unit" | tail -n 3 | grep -qxF 'Server stopped on SIGTERM.' ||
    { journal "$unit" | tail -n 5 >&2; fail "the stop after the upgrade was not the server's SIGTERM stop"; }
box grep -q '"event":"server_stop"' "/var/log/hubrik-server/$port.jsonl" || fail "no server_stop event"
for pid in "${client_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    ! kill -0 "$pid" 2>/dev/null || fail "a client is still connected after the stop"
done

# Without the units' own wait, how the stop ends depends on timing (a SIGKILL at once in most
# stops right after an upgrade, seen 5 times in 7); a few rounds catch it.
for round in 1 2 3; do
    box systemctl start "$unit"
    box hubrik-cli admin --socket "$socket" upgrade >/dev/null || fail "upgrade, round $round"
    box systemctl stop "$unit"
    [ "$(property "$unit" Result)" = success ] ||
        fail "a stop right after an upgrade ended with '$(property "$unit" Result)' (round $round)"
    journal "$unit" | tail -n 3 | grep -qxF 'Server stopped on SIGTERM.' ||
        fail "a stop right after an upgrade was not the server's SIGTERM stop (round $round)"
done
echo "stopped cleanly 36 s after an upgrade and 3 times right after one"

say "a crash after an upgrade is noticed and restarted"
box systemctl start "$unit"
upgrade="$(box hubrik-cli admin --socket "$socket" upgrade)" || fail "the second upgrade: $upgrade"
new_pid="$(printf '%s\n' "$upgrade" | awk '$1 == "pid" { print $2 }')"
wait_property "$unit" MainPID "$new_pid" 5
box sh -c "kill -KILL $new_pid"
wait_property "$unit" NRestarts 1 6
wait_property "$unit" ActiveState active 5
[ "$(property "$unit" MainPID)" != "$new_pid" ] || fail "MainPID is still the crashed $new_pid"

say "a server that ends by itself (a drain) leaves the unit inactive, not failed"
box hubrik-cli admin --socket "$socket" drain >/dev/null || fail "hubrik-cli admin drain"
wait_property "$unit" ActiveState inactive 10
[ "$(property "$unit" Result)" = success ] || fail "after the drain: '$(property "$unit" Result)'"
journal "$unit" | grep -qxF 'Server stopped on drain.' || fail "no 'Server stopped on drain.'"
