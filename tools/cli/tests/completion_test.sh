#!/bin/bash
# Checks the bash completion offers what each position of a hubrik-cli command line takes.
set -u
source "$1"

failures=0
expect_completion() {
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _hubrik_cli
    local actual="${COMPREPLY[*]}"
    if [[ $actual != "$expected" ]]; then
        echo "after '${COMP_WORDS[*]}': expected '$expected', got '$actual'"
        failures=$((failures + 1))
    fi
}

expect_completion "--expect" hubrik-cli --exp
expect_completion "--help" hubrik-cli --he
expect_completion "--client-version" hubrik-cli -p 5500 --cli
expect_completion "1.20" hubrik-cli --client-version ""
expect_completion "5500" hubrik-cli -p ""
expect_completion "" hubrik-cli --send ""
expect_completion "" hubrik-cli --wait 1
expect_completion "--host" hubrik-cli --ho
# -H is the host's short option; -h, help, takes no value.
expect_completion "-H" hubrik-cli -H
expect_completion "--port" hubrik-cli -h --po
expect_completion "5500" hubrik-cli --port ""
expect_completion "SM" hubrik-cli --type ""
expect_completion "admin" hubrik-cli adm
# Not a command once options have come first.
expect_completion "" hubrik-cli -p 5500 adm
expect_completion "ban bans" hubrik-cli admin ba
expect_completion "--json" hubrik-cli admin --socket /tmp/x.sock --js
expect_completion "--for --force" hubrik-cli admin ban 10.0.0.0/8 --f
expect_completion "--deadline" hubrik-cli admin --json drain --dead
expect_completion "" hubrik-cli admin kick 7 --reason ""
expect_completion "" hubrik-cli admin stats --r
exit $((failures > 0))
