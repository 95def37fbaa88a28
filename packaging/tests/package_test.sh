#!/usr/bin/env bash
# Builds the Debian package, checks what is in it, installs it on this machine, runs the
# installed server, checks the units, starts a lobby from both options files the way its
# unit does (its own monitor answering, a start its options refuse ending with a status the
# unit does not restart), then removes and purges the package and checks that nothing is left.
#
# Run as root: packaging/tests/package_test.sh [BUILD_DIR]   (default build/package)
# HUBRIK_PACKAGE_JOBS sets the build's parallel jobs (default 2).
# Needs cmake, ninja-build, g++, dpkg-dev (dpkg-shlibdeps) and file; uses systemd-analyze,
# man, promtool and curl where they are installed and says so where they are not. It writes
# /etc/default/hubrik-server-0 for the lobby and removes it again.
#
# It installs and removes a system package, so it is not a ctest test. It refuses to run when
# hubrik-server is already installed, by the package or by hand under /usr, so it never removes
# someone's real installation. Whatever happens, the exit trap stops the server it started
# (by pid) and purges the package it installed. Every step is bounded in time.
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$(realpath -m "${1:-$source_dir/build/package}")"
readonly source_dir build_dir
readonly jobs="${HUBRIK_PACKAGE_JOBS:-2}"
readonly package=hubrik-server
readonly unit_dir=/usr/lib/systemd/system
readonly defaults=/etc/default/hubrik-server
readonly logrotate=/etc/logrotate.d/hubrik-server
# One lobby's options, read by hubrik-server@0 (port 0: any free port), which this test
# writes and removes.
readonly lobby_defaults=/etc/default/hubrik-server-0
readonly alerts=/usr/share/hubrik-server/prometheus/alerts.yml
readonly lobby_example=/usr/share/doc/hubrik-server/examples/hubrik-server-PORT
readonly started_at=$SECONDS

work_dir=""
server_pid=""
child_pid=""
installed_by_us=0
enable_link=""
lobby_file_ours=0
# The servers started here are not under a service manager, whatever this shell is under.
unset NOTIFY_SOCKET WATCHDOG_USEC WATCHDOG_PID

say() { printf '== %s\n' "$*"; }

# Runs a long step in the background so that an interrupted test stops it at once instead of
# waiting for it; timeout passes the cleanup's SIGTERM on to the step.
bounded() {
    local limit=$1
    shift
    timeout "$limit" "$@" &
    child_pid=$!
    local status=0
    wait "$child_pid" || status=$?
    child_pid=""
    return "$status"
}
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

cleanup() {
    local status=$?
    set +e
    # A signal may arrive while a step's output goes to its log; report where the test was run.
    exec 1>&3 2>&4
    if [ -n "$child_pid" ]; then
        kill -TERM "$child_pid" 2>/dev/null
        wait "$child_pid" 2>/dev/null
    fi
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null
        for _ in $(seq 50); do
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    if [ "$installed_by_us" = 1 ] && dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null |
        grep -qv '^not-installed$'; then
        echo "cleanup: purging $package"
        timeout 120 dpkg -P "$package" >/dev/null
    fi
    if [ -n "$enable_link" ] && [ -L "$enable_link" ]; then
        rm -f "$enable_link"
    fi
    if [ "$lobby_file_ours" = 1 ]; then
        rm -f "$lobby_defaults"
    fi
    if [ -n "$work_dir" ]; then
        rm -rf "$work_dir"
    fi
    if [ "$status" -eq 0 ]; then
        say "package test passed in $((SECONDS - started_at)) s"
    else
        echo "package test FAILED after $((SECONDS - started_at)) s" >&2
    fi
    exit "$status"
}
exec 3>&1 4>&2
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------------------------------------
say "preconditions"
[ "$(id -u)" -eq 0 ] || fail "run as root: the test installs and removes the package with dpkg"
for tool in cmake ninja dpkg dpkg-deb dpkg-shlibdeps file gzip timeout flock; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing (apt-get install cmake ninja-build g++ dpkg-dev file)"
done

# Two runs at once would install and remove the same package under each other.
exec 9>/run/lock/hubrik-package-test.lock
flock -w 600 9 || fail "another package test is still running"

if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
    fail "$package is installed on this machine already; remove it first (dpkg -P $package)"
fi
for path in /usr/bin/hubrik-server /usr/bin/hubrik-cli "$unit_dir/hubrik-server.service" "$defaults" \
    "$lobby_defaults"; do
    [ ! -e "$path" ] || fail "$path exists but belongs to no package; it would be overwritten"
done

work_dir="$(mktemp -d /tmp/hubrik-package-test.XXXXXX)"
cd "$source_dir"

# ---------------------------------------------------------------------------------------------
say "configure and build in $build_dir"
bounded 300 cmake --preset release -B "$build_dir" -S "$source_dir" >"$work_dir/configure.log" 2>&1 ||
    { tail -n 30 "$work_dir/configure.log"; fail "configure"; }
bounded 1800 cmake --build "$build_dir" -j "$jobs" >"$work_dir/build.log" 2>&1 ||
    { tail -n 40 "$work_dir/build.log"; fail "build"; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
[ -n "$version" ] || fail "no project version in $build_dir/CMakeCache.txt"
arch="$(dpkg --print-architecture)"
deb="$build_dir/${package}_${version}_${arch}.deb"

say "cmake --install into a staging directory, prefix /opt/hubrik-test"
# The units must name the server where this install puts it, not where the package does.
bounded 120 env DESTDIR="$work_dir/destdir" cmake --install "$build_dir" --prefix /opt/hubrik-test \
    >"$work_dir/install.log" 2>&1 || { tail -n 30 "$work_dir/install.log"; fail "cmake --install"; }
staged="$work_dir/destdir/opt/hubrik-test"
for path in bin/hubrik-server bin/hubrik-cli share/man/man1/hubrik-server.1.gz \
    share/man/man1/hubrik-cli.1.gz lib/systemd/system/hubrik-server.service \
    lib/systemd/system/hubrik-server@.service share/hubrik-server/prometheus/alerts.yml \
    share/doc/hubrik-server/examples/hubrik-server-PORT; do
    [ -e "$staged/$path" ] || fail "cmake --install did not install $path"
done
grep -qxF 'ExecStart=/opt/hubrik-test/bin/hubrik-server 5500 $HUBRIK_OPTS $HUBRIK_LOBBY_OPTS' \
    "$staged/lib/systemd/system/hubrik-server.service" ||
    fail "the installed unit does not start the server under the install prefix"
# The options file goes where the units read it, whatever the prefix, and an install over one
# the administrator has edited leaves it alone.
cmp -s "$work_dir/destdir$defaults" "$source_dir/packaging/default/hubrik-server" ||
    fail "cmake --install did not install $defaults"
echo "# the administrator's" >>"$work_dir/destdir$defaults"
bounded 120 env DESTDIR="$work_dir/destdir" cmake --install "$build_dir" --prefix /opt/hubrik-test \
    >"$work_dir/install.log" 2>&1 || { tail -n 30 "$work_dir/install.log"; fail "cmake --install again"; }
grep -qx "# the administrator's" "$work_dir/destdir$defaults" ||
    fail "a second cmake --install overwrote the administrator's $defaults"
cmp -s "$work_dir/destdir$logrotate" "$source_dir/packaging/logrotate/hubrik-server" ||
    fail "cmake --install did not install $logrotate"

say "cpack -G DEB"
rm -f "$deb"
cd "$build_dir"
bounded 300 cpack -G DEB >"$work_dir/cpack.log" 2>&1 || { tail -n 30 "$work_dir/cpack.log"; fail "cpack"; }
cd "$source_dir"
[ -f "$deb" ] || fail "cpack made no $deb"

# ---------------------------------------------------------------------------------------------
say "package metadata (dpkg-deb -I)"
dpkg-deb -I "$deb" >"$work_dir/info.txt"
cat "$work_dir/info.txt"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
description="$(field Description)"
[ "$(printf '%s\n' "$description" | wc -l)" -gt 2 ] || fail "no long description"
if printf '%s\n' "$description" | awk 'length > 80 { bad = 1 } END { exit !bad }'; then
    fail "description lines over 80 columns"
fi
depends="$(field Depends)"
for library in libc6 libstdc++6; do
    printf '%s\n' "$depends" | grep -qwF "$library" ||
        fail "Depends ($depends) lacks $library: did dpkg-shlibdeps run?"
done

dpkg-deb -e "$deb" "$work_dir/control"
for script in postinst prerm postrm; do
    [ -x "$work_dir/control/$script" ] || fail "maintainer script $script missing or not executable"
    sh -n "$work_dir/control/$script" || fail "$script: shell syntax"
done
for script in preinst config templates; do
    [ ! -e "$work_dir/control/$script" ] || fail "unexpected control file $script"
done
# dpkg keeps an administrator's edits to a conffile across upgrades and removes it only on purge.
[ "$(cat "$work_dir/control/conffiles" 2>/dev/null)" = "$(printf '%s\n%s' "$defaults" "$logrotate")" ] ||
    fail "conffiles does not list exactly $defaults and $logrotate"

# ---------------------------------------------------------------------------------------------
say "package contents (dpkg-deb -c)"
dpkg-deb -c "$deb" >"$work_dir/contents.txt"
cat "$work_dir/contents.txt"
awk '{ print $6 }' "$work_dir/contents.txt" | sed 's|^\./|/|; s|/$||' >"$work_dir/paths.txt"
for path in \
    /usr/bin/hubrik-server \
    /usr/bin/hubrik-cli \
    /usr/share/man/man1/hubrik-server.1.gz \
    /usr/share/man/man1/hubrik-cli.1.gz \
    "$unit_dir/hubrik-server.service" \
    "$unit_dir/hubrik-server@.service" \
    /usr/share/bash-completion/completions/hubrik-cli \
    /usr/share/doc/hubrik-server/README.md \
    /usr/share/doc/hubrik-server/copyright \
    "$lobby_example" \
    "$alerts" \
    "$defaults" \
    "$logrotate"; do
    grep -qxF "$path" "$work_dir/paths.txt" || fail "$path is not in the package"
done
outside="$(grep -v -e '^/usr' -e '^/etc$' -e '^/etc/default$' -e "^$defaults\$" \
    -e '^/etc/logrotate.d$' -e "^$logrotate\$" -e '^$' \
    "$work_dir/paths.txt" || true)"
[ -z "$outside" ] || fail "files outside /usr: $(printf '%s\n' "$outside" | tr '\n' ' ')"
if awk '$2 != "root/root"' "$work_dir/contents.txt" | grep -q .; then
    fail "files not owned by root"
fi
if awk 'substr($1, 9, 1) == "w"' "$work_dir/contents.txt" | grep -q .; then
    fail "world-writable files"
fi

dpkg-deb -x "$deb" "$work_dir/root"
for program in hubrik-server hubrik-cli; do
    file -b "$work_dir/root/usr/bin/$program" | grep -q 'ELF.*, stripped' ||
        fail "$program is not a stripped ELF program: $(file -b "$work_dir/root/usr/bin/$program")"
done
doc="$work_dir/root/usr/share/doc/hubrik-server"
head -n 1 "$doc/copyright" | grep -qxF \
    'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in Debian's machine-readable format"
grep -qxF 'License: Expat' "$doc/copyright" || fail "copyright names no Expat (MIT) licence"
for heading in '## Quick start' '## Running on the Internet' '## Monitoring'; do
    grep -qxF "$heading" "$doc/README.md" || fail "the packaged README lacks '$heading'"
done
for heading in '## Performance' '## Development'; do
    ! grep -qxF "$heading" "$doc/README.md" || fail "the packaged README still has '$heading'"
done
grep -qxF 'ExecStart=/usr/bin/hubrik-server 5500 $HUBRIK_OPTS $HUBRIK_LOBBY_OPTS' \
    "$work_dir/root$unit_dir/hubrik-server.service" ||
    fail "hubrik-server.service does not start /usr/bin/hubrik-server 5500 \$HUBRIK_OPTS \$HUBRIK_LOBBY_OPTS"
grep -qxF 'ExecStart=/usr/bin/hubrik-server %i $HUBRIK_OPTS $HUBRIK_LOBBY_OPTS' \
    "$work_dir/root$unit_dir/hubrik-server@.service" ||
    fail "hubrik-server@.service does not start /usr/bin/hubrik-server %i \$HUBRIK_OPTS \$HUBRIK_LOBBY_OPTS"
# The shared options first, then the lobby's own, which win.
for unit_and_lobby in hubrik-server.service:5500 hubrik-server@.service:%i; do
    unit="${unit_and_lobby%%:*}"
    [ "$(grep '^EnvironmentFile=' "$work_dir/root$unit_dir/$unit")" = \
        "$(printf 'EnvironmentFile=-%s\nEnvironmentFile=-%s-%s' "$defaults" "$defaults" "${unit_and_lobby#*:}")" ] ||
        fail "$unit does not read $defaults and then the lobby's $defaults-${unit_and_lobby#*:}"
done
for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
    PrivateTmp=yes PrivateDevices=yes "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6" \
    RuntimeDirectory=hubrik-server RuntimeDirectoryPreserve=yes StateDirectory=hubrik-server \
    CapabilityBoundingSet= LimitNOFILE=65536 Restart=on-failure StandardOutput=journal \
    KillSignal=SIGTERM "EnvironmentFile=-$defaults" LogsDirectory=hubrik-server \
    Type=notify NotifyAccess=main WatchdogSec=30s "RestartPreventExitStatus=64 78"; do
    for unit in hubrik-server.service hubrik-server@.service; do
        grep -qxF "$setting" "$work_dir/root$unit_dir/$unit" || fail "$unit lacks $setting"
    done
done
grep -qxF 'ExecReload=/usr/bin/hubrik-cli admin --socket /run/hubrik-server/5500.sock reload' \
    "$work_dir/root$unit_dir/hubrik-server.service" ||
    fail "hubrik-server.service does not reload through the admin socket"
# The two units differ only in their comments, description and port.
diff <(grep -v -e '^#' -e '^Description=' "$work_dir/root$unit_dir/hubrik-server.service") \
    <(grep -v -e '^#' -e '^Description=' "$work_dir/root$unit_dir/hubrik-server@.service" |
        sed 's/%i/5500/g') ||
    fail "the two units' settings have drifted apart"
if command -v promtool >/dev/null; then
    timeout 60 promtool check rules "$work_dir/root$alerts" || fail "promtool rejects $alerts"
else
    echo "promtool is not installed: $alerts not checked"
fi

for page in hubrik-server hubrik-cli; do
    gz="$work_dir/root/usr/share/man/man1/$page.1.gz"
    gzip -t "$gz" || fail "$page.1.gz is not valid gzip"
    zcat "$gz" | grep -q "^\.TH ${page^^} 1 .*\"$page $version\"" ||
        fail "$page.1 does not name version $version in .TH"
    if command -v groff >/dev/null; then
        warnings="$(zcat "$gz" | groff -man -ww -z 2>&1)"
        [ -z "$warnings" ] || fail "$page.1: groff warns: $warnings"
    fi
done

# ---------------------------------------------------------------------------------------------
say "dpkg -i (twice: a fresh install, then the same version over itself)"
installed_by_us=1
timeout 120 dpkg -i "$deb" || fail "dpkg -i"
dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q "^ $defaults " ||
    fail "dpkg does not know $defaults as a conffile"
cmp -s "$defaults" "$source_dir/packaging/default/hubrik-server" || fail "$defaults is not the shipped one"
dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q "^ $logrotate " ||
    fail "dpkg does not know $logrotate as a conffile"
grep -qxF '    copytruncate' "$logrotate" || fail "$logrotate does not copy and truncate"
if command -v logrotate >/dev/null; then
    timeout 20 logrotate -d "$logrotate" >"$work_dir/logrotate.txt" 2>&1 ||
        { cat "$work_dir/logrotate.txt"; fail "logrotate cannot read $logrotate"; }
fi
echo "# the administrator's" >>"$defaults"
timeout 120 dpkg -i "$deb" >/dev/null </dev/null || fail "dpkg -i over the installed package"
grep -qx "# the administrator's" "$defaults" ||
    fail "installing over the package overwrote the administrator's $defaults"
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package")" = "ii " ] || fail "not installed"
dpkg -L "$package" >"$work_dir/installed.txt"
while read -r path; do
    [ -e "$path" ] || fail "$path listed by dpkg -L but missing"
done <"$work_dir/installed.txt"

say "installed programs"
out="$(timeout 10 /usr/bin/hubrik-server --version)" || fail "hubrik-server --version failed"
[ "$out" = "hubrik-server $version" ] || fail "hubrik-server --version says '$out'"
out="$(timeout 10 /usr/bin/hubrik-cli --version)" || fail "hubrik-cli --version failed"
[ "$out" = "hubrik-cli $version" ] || fail "hubrik-cli --version says '$out'"
timeout 10 /usr/bin/hubrik-server --help | grep -q '^Usage: hubrik-server' ||
    fail "hubrik-server --help"
if command -v man >/dev/null; then
    for page in hubrik-server hubrik-cli; do
        [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] ||
            fail "man does not find $page: $(man -w "$page" 2>&1)"
        MANWIDTH=80 timeout 20 man "$page" 2>&1 | grep -q "^NAME" || fail "man $page does not render"
    done
else
    echo "man is not installed: manual pages not looked up"
fi

say "installed server on a free loopback port, with its admin socket"
server_log="$work_dir/server.log"
# The unit's runtime directory, made here as systemd would make /run/hubrik-server.
runtime_dir="$work_dir/run/hubrik-server"
mkdir -p "$runtime_dir"
admin_socket="$runtime_dir/5500.sock"
/usr/bin/hubrik-server --admin-socket "$admin_socket" --ban-file "$work_dir/bans" 0 \
    >"$server_log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
    port="$(sed -n 's/^Listening on port \([0-9][0-9]*\) .*/\1/p' "$server_log")"
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$port" ] || { cat "$server_log"; fail "the server did not say which port it listens on"; }
echo "listening on port $port"
cli_status=0
timeout 10 /usr/bin/hubrik-cli -H 127.0.0.1 -p "$port" --name package-test --wait 0.3 \
    </dev/null >/dev/null || cli_status=$?
[ "$cli_status" -eq 0 ] || { cat "$server_log"; fail "hubrik-cli could not talk to it ($cli_status)"; }
[ "$(stat -c %a "$admin_socket")" = 660 ] || fail "the admin socket is not mode 0660"
# systemctl reload runs the unit's ExecReload: the same command, on this server's socket.
reload="$(sed -n 's/^ExecReload=//p' "$unit_dir/hubrik-server.service")"
read -r -a reload_words <<<"${reload//\/run\/hubrik-server\/5500.sock/$admin_socket}"
timeout 10 "${reload_words[@]}" >/dev/null || { cat "$server_log"; fail "the unit's reload failed"; }
timeout 10 /usr/bin/hubrik-cli admin --socket "$admin_socket" --json stats | grep -q '"ok":true' ||
    fail "hubrik-cli admin stats did not answer"
grep -q '^Admin (uid 0): reload: ' "$server_log" || fail "the reload is not in the console log"
kill -TERM "$server_pid"
for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$server_pid" 2>/dev/null && fail "the server did not stop within 10 s of SIGTERM"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
cat "$server_log"
[ "$server_status" -eq 0 ] || fail "the server exited with $server_status after SIGTERM"
grep -q '^Client connected\. (CID=1)$' "$server_log" || fail "no client in the console log"
[ "$(tail -n 1 "$server_log")" = "Server stopped on SIGTERM." ] ||
    fail "the last console line is not 'Server stopped on SIGTERM.'"
[ ! -e "$admin_socket" ] || fail "the admin socket was left behind at the stop"

# ---------------------------------------------------------------------------------------------
say "hubrik-server@0 as systemd starts it: the recommended $defaults, then the lobby's own"
# As shipped the file sets nothing, so the units run the server as it runs without options.
if grep -q '^HUBRIK_OPTS=' "$defaults"; then
    fail "$defaults sets HUBRIK_OPTS as shipped; its recommendations must be commented out"
fi
# The administrator switches the recommended line on, keeping their own edits...
sed -i 's/^#HUBRIK_OPTS=/HUBRIK_OPTS=/' "$defaults"
grep -q '^HUBRIK_OPTS=' "$defaults" || fail "$defaults has no recommended HUBRIK_OPTS line to switch on"
# ...and gives lobby 0 (port 0: any free one) its file, from the shipped example: the monitor
# on a free port so the test takes nobody's, the admin socket and the event log in the work
# directory (systemd creates the unit's RuntimeDirectory and LogsDirectory), and a client
# limit of its own, which must win over the shared file's.
grep -q '^HUBRIK_LOBBY_OPTS=".*--monitor 127\.0\.0\.1:[0-9]' "$lobby_example" ||
    fail "$lobby_example sets no monitor port"
lobby_file_ours=1
lobby_admin_socket="$runtime_dir/0.sock"
sed -e 's/^\(HUBRIK_LOBBY_OPTS=".*\)"$/\1 --max-clients 200"/' \
    -e 's/\(--monitor 127\.0\.0\.1:\)[0-9]*/\10/' \
    -e "s|--admin-socket [^ \"]*|--admin-socket $lobby_admin_socket|" \
    -e "s|--event-log [^ \"]*|--event-log $work_dir/events.jsonl|" \
    "$lobby_example" >"$lobby_defaults"

# The command systemd runs for hubrik-server@INSTANCE: the unit's EnvironmentFile= lines read
# in order (a missing "-" file skipped, a later assignment winning), then its ExecStart with
# %i put in and each unbraced $VARIABLE split into words at whitespace (by the caller's read).
unit_command() {
    local instance=$1 unit="$unit_dir/hubrik-server@.service"
    (
        unset HUBRIK_OPTS HUBRIK_LOBBY_OPTS
        while read -r file; do
            file="${file#-}"
            file="${file//%i/$instance}"
            if [ -r "$file" ]; then
                . "$file"
            fi
        done < <(sed -n 's/^EnvironmentFile=//p' "$unit")
        line="$(sed -n 's/^ExecStart=//p' "$unit")"
        line="${line//%i/$instance}"
        line="${line//\$HUBRIK_OPTS/${HUBRIK_OPTS:-}}"
        printf '%s\n' "${line//\$HUBRIK_LOBBY_OPTS/${HUBRIK_LOBBY_OPTS:-}}"
    )
}
read -r -a words <<<"$(unit_command 0)"
echo "running: ${words[*]}"
options_log="$work_dir/options.log"
"${words[@]}" >"$options_log" 2>&1 &
server_pid=$!
monitor_port=""
for _ in $(seq 100); do
    monitor_port="$(sed -n 's/^Monitor listening on 127\.0\.0\.1:\([0-9]*\)\.$/\1/p' "$options_log")"
    [ -n "$monitor_port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$monitor_port" ] || { cat "$options_log"; fail "the lobby's monitor did not start"; }
if command -v curl >/dev/null; then
    metrics="$(timeout 10 curl -fsS "http://127.0.0.1:$monitor_port/metrics")" ||
        fail "the lobby's monitor on port $monitor_port does not answer"
    grep -q '^hubrik_clients ' <<<"$metrics" || fail "the lobby's /metrics has no hubrik_clients"
else
    echo "curl is not installed: the lobby's monitor not asked"
fi
[ -S "$lobby_admin_socket" ] || fail "the lobby's admin socket is not there"
grep '"event":"server_start"' "$work_dir/events.jsonl" | grep -q '"max_clients":200,' ||
    fail "the lobby's --max-clients 200 did not win over the shared file's"
grep '"event":"server_start"' "$work_dir/events.jsonl" | grep -q '"line_rate":20,' ||
    fail "the shared file's options did not reach the lobby"

say "starts refused by their options end with a status systemd does not restart"
prevented="$(sed -n 's/^RestartPreventExitStatus=//p' "$unit_dir/hubrik-server@.service")"
refused_log="$work_dir/refused.log"
# While the first lobby runs: its monitor port is taken, so a second one there is refused.
for refusal in "78|--monitor 127.0.0.1:$monitor_port|Cannot serve the monitor" \
    "78|--ban-file $work_dir|Cannot use the ban file" \
    "64|--max-clients lots|--max-clients"; do
    IFS='|' read -r expected lobby_options named <<<"$refusal"
    printf 'HUBRIK_LOBBY_OPTS="%s"\n' "$lobby_options" >"$lobby_defaults"
    read -r -a words <<<"$(unit_command 0)"
    refused_status=0
    timeout 20 "${words[@]}" >"$refused_log" 2>&1 </dev/null || refused_status=$?
    [ "$refused_status" -eq "$expected" ] ||
        { cat "$refused_log"; fail "$lobby_options: exit status $refused_status, expected $expected"; }
    grep -qF -- "$named" "$refused_log" || { cat "$refused_log"; fail "$lobby_options: no reason given"; }
    printf ' %s ' "$prevented" | grep -qF " $expected " ||
        fail "the unit restarts after exit status $expected (RestartPreventExitStatus=$prevented)"
    echo "$lobby_options: exit status $refused_status, not restarted"
done

kill -TERM "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
tail -n 3 "$options_log"
[ "$server_status" -eq 0 ] || fail "the lobby exited with $server_status"
grep -q '"event":"server_stop"' "$work_dir/events.jsonl" ||
    fail "the lobby's event log has no server_stop line"
rm -f "$lobby_defaults"
lobby_file_ours=0

# ---------------------------------------------------------------------------------------------
if command -v systemd-analyze >/dev/null; then
    say "systemd-analyze verify"
    verify_status=0
    timeout 60 systemd-analyze verify "$unit_dir/hubrik-server.service" \
        "$unit_dir/hubrik-server@5501.service" >"$work_dir/verify.txt" 2>&1 || verify_status=$?
    cat "$work_dir/verify.txt"
    [ "$verify_status" -eq 0 ] || fail "systemd-analyze verify exited with $verify_status"
    if grep -q 'hubrik' "$work_dir/verify.txt"; then
        fail "systemd-analyze verify complains about the units"
    fi
    # The units score 1.3 ("OK") on systemd's exposure scale; a change that loosens them past
    # 2.0 fails here. The threshold is given in tenths.
    if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
        for unit in hubrik-server.service hubrik-server@5501.service; do
            timeout 60 systemd-analyze security --offline=true --threshold=20 --no-pager \
                "$unit_dir/$unit" >"$work_dir/security.txt" 2>&1 ||
                { cat "$work_dir/security.txt"; fail "$unit is exposed above level 2.0"; }
            grep 'Overall exposure level' "$work_dir/security.txt"
        done
    fi
else
    say "systemd-analyze is not installed: units not verified"
fi

# An administrator's "systemctl enable" leaves a link that purging must take away. systemctl
# makes it without a running systemd too; where it cannot, the link is made the same way.
wants_dir=/etc/systemd/system/multi-user.target.wants
if [ -d "$wants_dir" ] && [ ! -e "$wants_dir/hubrik-server@5501.service" ]; then
    enable_link="$wants_dir/hubrik-server@5501.service"
    if ! { command -v systemctl >/dev/null &&
        timeout 30 systemctl enable hubrik-server@5501.service >/dev/null 2>&1 &&
        [ -L "$enable_link" ]; }; then
        ln -s "$unit_dir/hubrik-server@.service" "$enable_link"
    fi
    echo "enabled hubrik-server@5501.service: $enable_link"
fi

# ---------------------------------------------------------------------------------------------
say "dpkg -r"
timeout 120 dpkg -r "$package" || fail "dpkg -r"
while read -r path; do
    [ -d "$path" ] && continue # shared directories such as /usr/bin stay
    [ "$path" = "$defaults" ] && continue
    [ "$path" = "$logrotate" ] && continue # a conffile, too: kept until purged
    [ ! -e "$path" ] || fail "$path is still there after dpkg -r"
done <"$work_dir/installed.txt"
grep -qx "# the administrator's" "$defaults" || fail "dpkg -r took away the administrator's $defaults"
[ -d /usr/share/doc/hubrik-server ] && fail "/usr/share/doc/hubrik-server is still there"
if [ -n "$enable_link" ]; then
    [ -L "$enable_link" ] || fail "dpkg -r took away the administrator's enable link"
fi

say "dpkg -P"
timeout 120 dpkg -P "$package" || fail "dpkg -P"
status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
[ -z "$status" ] || [ "$status" = not-installed ] || fail "still known to dpkg as '$status'"
[ ! -e "$defaults" ] || fail "dpkg -P left $defaults behind"
[ ! -e "$logrotate" ] || fail "dpkg -P left $logrotate behind"
if [ -n "$enable_link" ] && [ -L "$enable_link" ]; then
    fail "dpkg -P left $enable_link behind"
fi
installed_by_us=0
