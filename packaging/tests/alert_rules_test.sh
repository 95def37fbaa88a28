#!/usr/bin/env bash
# The packaged alerting rules: promtool finds them valid, and every alert behaves as its test
# against synthetic series says (packaging/prometheus/alerts_test.yml). Run by ctest:
#   alert_rules_test.sh SOURCE_DIR
# promtool comes with Debian's prometheus package, which only ./hubrik deps --ci installs;
# without it the test is skipped (exit status 77).
set -euo pipefail

readonly rules_dir="$1/packaging/prometheus"
if ! command -v promtool >/dev/null; then
    echo "promtool is not installed (apt-get install prometheus): alert rules not checked"
    exit 77
fi
cd "$rules_dir"
timeout 60 promtool check rules alerts.yml
timeout 120 promtool test rules alerts_test.yml
