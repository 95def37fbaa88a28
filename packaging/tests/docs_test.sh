#!/usr/bin/env bash
# The manual pages and the README against the programs they describe: every option that a
# program's --help lists is in its manual page, and every server option is in the README's
# options table, each with the default --help gives; the manual pages name the project's
# version; every documented way of starting the server gives it the allocator setting. Run by
# ctest:
#   docs_test.sh SERVER_BINARY CLI_BINARY VERSION SOURCE_DIR
set -euo pipefail

readonly server=$1 cli=$2 version=$3 source_dir=$4
readonly server_page="$source_dir/packaging/man/hubrik-server.1"
readonly cli_page="$source_dir/packaging/man/hubrik-cli.1"
readonly readme="$source_dir/README.md"
failures=0

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# The long options a --help lists, one per line: those that begin a line of the help.
listed_options() { sed -n 's/^  \(--[a-z][a-z0-9-]*\).*/\1/p' | sort -u; }

# The default --help gives for OPTION: the "Default: X." that ends its description.
help_default() {
    awk -v option="$1" '
        $1 == option { inside = 1 }
        inside && match($0, /Default: [^ ]+\.$/) {
            print substr($0, RSTART + 9, RLENGTH - 10)
            exit
        }
        inside && $1 ~ /^--/ && $1 != option { exit }'
}

# The text of the .TP item of a manual page whose heading names OPTION (written \-\-name).
man_item() {
    local escaped=${2//-/\\-}
    awk -v option="$escaped" '
        /^\.(TP|SH|PP)/ { inside = 0 }
        previous == ".TP" { inside = index($0, option) > 0 }
        inside { print }
        { previous = $0 }' "$1"
}

server_help="$("$server" --help)"
server_options="$(printf '%s\n' "$server_help" | listed_options)"
[ "$(printf '%s\n' "$server_options" | wc -l)" -ge 6 ] ||
    fail "hubrik-server --help lists too few options: $server_options"
for option in $server_options; do
    default="$(printf '%s\n' "$server_help" | help_default "$option")"
    if [ -z "$default" ]; then
        fail "hubrik-server --help gives no default for $option"
        continue
    fi
    man_item "$server_page" "$option" | grep -qF "Default: $default." ||
        fail "hubrik-server.1 does not document $option with its default ($default)"
    row="$(grep -m1 "^| \`$option[ \`]" "$readme" || true)"
    if [ -z "$row" ]; then
        fail "README.md's options table has no row for $option"
    else
        cell="$(printf '%s\n' "$row" | cut -d'|' -f3 | sed 's/^ *//')"
        [ "${cell%% *}" = "$default" ] ||
            fail "README.md gives '$cell' as the default of $option, --help gives '$default'"
    fi
done
grep -qF 'SIGHUP' <<<"$server_help" || fail "hubrik-server --help does not name SIGHUP"
for signal in SIGTERM SIGINT SIGHUP SIGUSR1; do
    grep -q "^\.B.* $signal\b\|^\.B $signal\|^\.BR $signal" "$server_page" ||
        fail "hubrik-server.1 does not document $signal"
done

cli_options="$("$cli" --help | listed_options)"
[ -n "$cli_options" ] || fail "hubrik-cli --help lists no options"
for option in $cli_options; do
    man_item "$cli_page" "$option" | grep -q . || fail "hubrik-cli.1 does not document $option"
done

for page in "$server_page" "$cli_page"; do
    program="$(basename "$page" .1)"
    head -n 1 "$page" | grep -qF "\"$program $version\"" ||
        fail "$(basename "$page") does not name version $version in .TH"
    stale="$(grep -o "$program [0-9][0-9.]*[0-9]" "$page" | grep -vxF "$program $version" || true)"
    [ -z "$stale" ] || fail "$(basename "$page") names another version: $stale"
done

# The allocator setting the server cannot make itself: every documented way of starting it
# makes it, and the manual page says so.
readonly allocator_setting='GLIBC_TUNABLES=glibc.malloc.tcache_count=0'
for starter in packaging/systemd/hubrik-server.service.in \
               packaging/systemd/hubrik-server@.service.in; do
    grep -qxF "Environment=$allocator_setting" "$source_dir/$starter" ||
        fail "$starter does not start the server with $allocator_setting"
done
for starter in hubrik tools/bench/compare; do
    grep -qF 'GLIBC_TUNABLES="glibc.malloc.tcache_count=0${GLIBC_TUNABLES:+:$GLIBC_TUNABLES}"' \
        "$source_dir/$starter" ||
        fail "$starter does not start the server with $allocator_setting ahead of the caller's"
done
grep -qF 'glibc.malloc.tcache_count=0' "$server_page" ||
    fail "hubrik-server.1 does not name the allocator setting"

[ "$failures" -eq 0 ] || exit 1
echo "manual pages and README cover every option, default and version"
