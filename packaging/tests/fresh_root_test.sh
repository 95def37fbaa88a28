#!/usr/bin/env bash
# The README's Quick start as a new user meets it: a fresh Debian 12 root file system (minbase,
# nothing of this machine's packages), the checkout copied in, then the README's two commands
# run there exactly as the README writes them:
#   1. the test command: it must install what it needs and pass;
#   2. the run command with port 0 appended (a free port): the server must print its listening
#      line, relay between two clients that handshake for real, and stop on SIGTERM with exit 0.
# The commands are read from the README's Quick start block, so a README that drifts from the
# script fails here.
#
# Run as root: packaging/tests/fresh_root_test.sh [WORK_DIR]   (default build/fresh-root)
# Needs debootstrap and the Debian mirror. Without the mirror the test fails and says so: a
# Quick start that could not be tried has not passed. The root shares this machine's network
# namespace, so the server listens on this machine's loopback and the clients connect there.
#
# Whatever happens, the exit trap stops the server it started (by pid), unmounts what it
# mounted, and removes the root only once nothing is mounted under it.
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work_dir="$(realpath -m "${1:-$source_dir/build/fresh-root}")"
readonly source_dir work_dir
readonly root="$work_dir/root"
readonly mirror="${HUBRIK_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
readonly project=/home/player/hubrik   # where a new user would have cloned it
readonly started_at=$SECONDS

server_pid=""
mounted=()

say() { printf '== fresh root: %s\n' "$*"; }
fail() {
    printf 'FAIL (fresh root): %s\n' "$*" >&2
    exit 1
}

still_mounted_under() {
    awk -v prefix="$1/" '{ if (index($5 "/", prefix) == 1) found = 1 } END { exit !found }' \
        /proc/self/mountinfo
}

cleanup() {
    local status=$?
    set +e
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -KILL "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    local index
    for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
        umount -l "${mounted[index]}" 2>/dev/null
    done
    # Never remove a tree that still has this machine's /dev or /proc mounted inside it.
    if [ -d "$root" ]; then
        if still_mounted_under "$root"; then
            echo "fresh root: $root still has mounts; left in place" >&2
        else
            rm -rf "$root"
        fi
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap and chroot need it)"
command -v debootstrap >/dev/null || fail "debootstrap is not installed (apt-get install debootstrap)"

# The README's Quick start block: the first shell block after the heading. Each command is the
# line up to its comment.
quick_start_command() {
    local word=$1
    awk '
        /^## Quick start/ { in_section = 1; next }
        in_section && /^## / { exit }
        in_section && /^```/ { if (in_block) exit; in_block = 1; next }
        in_block { sub(/[[:space:]]*#.*/, ""); if (length) print }
    ' "$source_dir/README.md" | awk -v word="$word" '$2 == word { print; exit }'
}
test_command="$(quick_start_command test)"
run_command="$(quick_start_command run)"
[ -n "$test_command" ] || fail "the README's Quick start has no test command"
[ -n "$run_command" ] || fail "the README's Quick start has no run command"
say "the README's commands: '$test_command' and '$run_command'"

# 1. The root file system. A stale one from an interrupted run is not fresh.
if [ -d "$root" ]; then
    still_mounted_under "$root" && fail "$root has mounts from an earlier run; unmount them first"
    rm -rf "$root"
fi
mkdir -p "$work_dir"
say "making a Debian 12 minbase root in $root"
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work_dir/debootstrap.log" 2>&1; then
    tail -n 20 "$work_dir/debootstrap.log" >&2
    fail "debootstrap could not make the root from $mirror (no network to the Debian mirror?)"
fi
# The machine's own apt settings (a mirror's proxy, for instance) and name resolution, so apt
# in the root reaches what apt here reaches.
cp -a /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/" 2>/dev/null || true
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

mount_into() {
    local what=$1 where=$2
    shift 2
    mkdir -p "$root$where"
    mount "$@" "$what" "$root$where"
    mounted+=("$root$where")
}
mount_into proc /proc -t proc
mount_into /dev /dev --rbind
mount_into /sys /sys --rbind

# 2. The checkout, as tracked (and any uncommitted edits of tracked files), nothing built.
say "copying the checkout to $project"
mkdir -p "$root$project"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$root$project"

# 3. The test command.
say "running '$test_command' in the root"
timeout 3600 chroot "$root" /usr/bin/env -i HOME=/root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    /bin/bash -c "cd $project && $test_command" ||
    fail "'$test_command' failed in a fresh Debian 12 root"
say "'$test_command' passed ($((SECONDS - started_at)) s so far)"

# 4. The run command, on a free port.
readonly server_log="$work_dir/server.log"
say "running '$run_command 0' in the root"
chroot "$root" /usr/bin/env -i HOME=/root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    /bin/bash -c "cd $project && exec $run_command 0" >"$server_log" 2>&1 &
server_pid=$!   # chroot, bash and the script each exec the next: this becomes the server

port=""
for _ in $(seq 1 1200); do   # the release build comes first: up to ten minutes
    port="$(sed -n 's/^Listening on port \([0-9][0-9]*\) .*/\1/p' "$server_log" | head -n 1)"
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { tail -n 30 "$server_log" >&2; fail "'$run_command 0' ended before listening"; }
    sleep 0.5
done
[ -n "$port" ] || { tail -n 30 "$server_log" >&2; fail "no listening line within ten minutes"; }
say "the server listens on port $port"

# Two clients handshake, and a line goes from the second to the first.
expect_line() {
    local descriptor=$1 wanted=$2 line=""
    IFS= read -r -t 5 -u "$descriptor" line || fail "no line from the server (wanted '$wanted')"
    [[ "$line" == $wanted ]] || fail "the server sent '$line', wanted '$wanted'"
}
exec 5<>"/dev/tcp/127.0.0.1/$port"
printf 'CC2~0~1~20~first\n' >&5
sleep 0.2   # the first handshake is in before the second client arrives
exec 6<>"/dev/tcp/127.0.0.1/$port"
printf 'CC2~0~1~20~second\n' >&6
expect_line 5 'CC2~2~~~1~20~second'
expect_line 6 'CL~0~1~*1~20~first'
printf 'SM~1~hello from the fresh root\n' >&6
expect_line 5 'SM~2~hello from the fresh root'
exec 5>&- 6>&-
say "two clients handshook and a line was relayed"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || { tail -n 20 "$server_log" >&2; fail "the server exited $status on SIGTERM"; }
grep -q '^Server stopped on SIGTERM\.$' "$server_log" || fail "no 'Server stopped on SIGTERM.' line"
say "passed in $((SECONDS - started_at)) s"
