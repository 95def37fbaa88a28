#!/bin/bash
# tools/bench/compare without running a server: its usage errors, and the table it prints from a
# run's raw results (--table), the baseline's ratio rows and the 5% check above all.
set -u
compare=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each usage error exits 64 before anything is built or run, saying what is wrong.
expect_usage_error() {
    local message=$1 status
    shift
    "$compare" --out "$work/out" "$@" >"$work/stdout" 2>"$work/stderr"
    status=$?
    [ "$status" -eq 64 ] || fail "'$*': exit $status, expected 64"
    grep -qF -- "$message" "$work/stderr" || fail "'$*': no '$message' in: $(cat "$work/stderr")"
}
touch "$work/not-executable"
expect_usage_error "give one of them" --baseline HEAD --baseline-binary /bin/true
expect_usage_error "not an executable file" --baseline-binary "$work/no-such-file"
expect_usage_error "not an executable file" --baseline-binary "$work/not-executable"
expect_usage_error "not an executable file" --baseline-binary "$work"
expect_usage_error "hubrik-base needs --baseline" --servers hubrik,hubrik-base,nats
expect_usage_error "hubrik-base-none needs --baseline" --servers hubrik-none,hubrik-base-none
expect_usage_error "unknown server: hubrik-base-monitor" --baseline-binary /bin/true \
    --servers hubrik,hubrik-base-monitor
expect_usage_error "--baseline needs a git revision" --baseline
expect_usage_error "--rounds needs a number" --rounds
expect_usage_error "--rounds wants a positive number" --rounds 0
expect_usage_error "--table: no results.tsv" --table "$work/no-such-run"
expect_usage_error "unknown argument: --baselines" --baselines HEAD
if git -C "$(dirname "$compare")" rev-parse --git-dir >/dev/null 2>&1; then
    expect_usage_error "no such revision" --baseline no-such-revision-here
fi

"$compare" --help >"$work/help" || fail "--help exits $?"
for option in "--baseline REV" "--baseline-binary PATH" "--table DIR" "hubrik / hubrik-base"; do
    grep -qF -- "$option" "$work/help" || fail "--help does not say $option"
done

# A run's folder as the measurement leaves it: its settings and one line per round and figure.
make_run() {  # folder servers baseline_label cores_list
    mkdir -p "$1"
    printf '%s\t%s\n' rounds 3 quick no messages 20000 latency_seconds 5 idle_clients 2000 \
        join_clients 2000 first_core 7 cores_list "$4" servers "$2" baseline_label "$3" \
        run_date 2027-01-02 cpu "Test CPU" cpus 15 load_end "1.00 2.00 3.00" >"$1/run.tsv"
    : >"$1/results.tsv"
}
add() {  # folder server metric value... (one round each, all successful unless "x" ends one)
    local folder=$1 server=$2 metric=$3 round=0 value
    shift 3
    for value in "$@"; do
        round=$((round + 1))
        if [[ $value == *x ]]; then
            printf '%s\t%s\t%s\t%s\tfalse\n' "$round" "$server" "$metric" "${value%x}"
        else
            printf '%s\t%s\t%s\t%s\ttrue\n' "$round" "$server" "$metric" "$value"
        fi >>"$folder/results.tsv"
    done
}
expect_line() {  # what, then the exact line the table must hold
    grep -qxF -- "$2" "$work/table" || fail "$1: no line '$2' in:"$'\n'"$(cat "$work/table")"
}

run=$work/with-baseline
make_run "$run" hubrik,hubrik-base,nats "76a7761" 1,2
# Medians: fan-out 11 M against 10 M; pairs 4 M against 5 M (20% down); p99 420 against 400 us
# (5% up: within the rule); idle 12 against 11 KiB (9% up); join faster; the storm's one
# failed round left out of the median and counted.
add "$run" hubrik fanout 12000000 10000000 11000000
add "$run" hubrik-base fanout 10000000 9000000 11000000
add "$run" hubrik pairs 4000000 4100000 3900000
add "$run" hubrik-base pairs 5000000 5000000 5000000
add "$run" hubrik p99 420 420 420
add "$run" hubrik-base p99 400 400 400
add "$run" hubrik idle 12 12 12
add "$run" hubrik-base idle 11 11 11
add "$run" hubrik join 0.9 0.9 0.9
add "$run" hubrik-base join 1.0 1.0 1.0
add "$run" hubrik storm 1.0 9x 1.0
add "$run" hubrik-base storm 1.0 1.0 1.0
add "$run" nats fanout 5000000 5000000 5000000
add "$run" nats pairs 4000000 4000000 4000000
add "$run" nats p99 840 840 840
add "$run" nats idle 24 24 24
add "$run" hubrik cores1 4000000 4000000 4000000
add "$run" hubrik-base cores1 5000000 5000000 5000000
add "$run" nats cores1 2000000 2000000 2000000
add "$run" hubrik cores2 8000000 8000000 8000000
add "$run" hubrik-base cores2 8000000 8000000 8000000
add "$run" nats cores2 4000000 4000000 4000000
"$compare" --table "$run" >"$work/table" 2>&1 || fail "--table exits $?"
expect_line "our row" "| hubrik-server (log to file) | 11.00 M | 4.00 M | 420 us | 12.0 KiB | 0.90 s | 1.00 s | 1 |"
expect_line "the baseline's row" "| hubrik-base: 76a7761 (log to file) | 10.00 M | 5.00 M | 400 us | 11.0 KiB | 1.00 s | 1.00 s | 0 |"
expect_line "ratio to the baseline" "| hubrik / hubrik-base | 1.10x | 0.80x | 1.05x | 1.09x | 0.90x | 1.00x | |"
expect_line "ratio to a peer" "| hubrik / nats | 2.20x | 1.00x | 0.50x | 0.50x | - | - | |"
expect_line "the 5% check" "hubrik / hubrik-base, more than 5% worse: pairs 0.80x idle 1.09x."
expect_line "several cores, to the baseline" "| hubrik / hubrik-base | 0.80x | 1.00x |"
expect_line "several cores, to a peer" "| hubrik / nats | 2.00x | 2.00x |"
expect_line "the run's settings" "Medians of 3 interleaved round(s), 2027-01-02, Test CPU, 15 cores; server pinned to core 7, generator to core 8."
grep -q "hubrik-base / " "$work/table" && fail "the baseline got ratio rows of its own"
[ "$(grep -c '^| hubrik / hubrik-base |' "$work/table")" -eq 2 ] || fail "not one baseline row per table"

# Each console mode against its own twin, and no check where the baseline is no worse.
run=$work/modes
make_run "$run" hubrik-none,hubrik-base-none,hubrik-summary,hubrik-base-summary "/tmp/old server" ""
add "$run" hubrik-none fanout 20000000
add "$run" hubrik-base-none fanout 20500000
add "$run" hubrik-summary fanout 9400000
add "$run" hubrik-base-summary fanout 10000000
"$compare" --table "$run" >"$work/table" 2>&1 || fail "--table exits $?"
expect_line "none against none" "| hubrik-none / hubrik-base-none | 0.98x | - | - | - | - | - | |"
expect_line "summary against summary" "| hubrik-summary / hubrik-base-summary | 0.94x | - | - | - | - | - | |"
expect_line "within 5%" "hubrik-none / hubrik-base-none, more than 5% worse: none."
expect_line "beyond 5%" "hubrik-summary / hubrik-base-summary, more than 5% worse: fanout 0.94x."
expect_line "the binary's name" "| hubrik-base: /tmp/old server, --log-traffic none (log to file) | 20.50 M | - | - | - | - | - | 0 |"

# Without a baseline the table is as it always was.
run=$work/plain
make_run "$run" hubrik,nats "" ""
add "$run" hubrik fanout 10000000
add "$run" nats fanout 5000000
"$compare" --table "$run" >"$work/table" 2>&1 || fail "--table exits $?"
grep -q "hubrik-base\|more than 5% worse" "$work/table" && fail "a baseline line without a baseline"
expect_line "a plain run" "| hubrik / nats | 2.00x | - | - | - | - | - | |"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all passed"
