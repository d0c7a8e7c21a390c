#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/build-jobs.sh's logged_build on builds of each kind: a failed
# one shows its whole log and passes its status on; a clean one shows
# nothing; one with warnings shows them, however many, and those the
# --expected pattern names are left out. Run under pipefail, as every
# script that sources it is: a test of the log that ended its reading
# early once took the SIGPIPE of the grep before it for "no warning", and
# a build of many warnings showed none.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source/scripts/build-jobs.sh"
failed=0

# A build that prints progress, that many warnings of a unit and the
# static link's warning about the resolver, and exits with that status.
build() {  # warnings, status
    echo "[ 50%] Building CXX object a.o"
    for ((i = 0; i < $1; i++)); do echo "a.cpp:$i:1: warning: unused variable 'x$i' [-Wunused-variable]"; done
    echo "/usr/bin/ld: warning: statically linked applications requires at runtime the shared libraries"
    echo "[100%] Built target a"
    return "$2"
}

# name, warnings, build status, --expected pattern or "", wanted status,
# what the shown text must hold ("" for nothing shown), what it must not
expect() {
    local name=$1 warnings=$2 status=0 shown expected=()
    [ -z "$4" ] || expected=(--expected "$4")
    shown=$(logged_build "$work/log" "${expected[@]}" build "$warnings" "$3" 2>&1) || status=$?
    if [ "$status" != "$5" ]; then
        echo "$name: status $status, wanted $5"
        failed=1
    fi
    if [ -z "$6" ] && [ -n "$shown" ]; then
        echo "$name: showed $(wc -l <<<"$shown") lines, wanted none"
        failed=1
    elif [ -n "$6" ] && ! grep -qF -- "$6" <<<"$shown"; then
        echo "$name: did not show \"$6\""
        failed=1
    fi
    if [ -n "$7" ] && grep -qF -- "$7" <<<"$shown"; then
        echo "$name: showed \"$7\""
        failed=1
    fi
}

resolver="statically linked applications requires"
# Tens of thousands of warnings: far more than a pipe holds, so that the
# reader of the first match is gone long before the log is read.
expect "many warnings" 50000 0 "" 0 "a.cpp:49999:1: warning" "[ 50%]"
expect "one warning" 1 0 "$resolver" 0 "a.cpp:0:1: warning: unused variable" "$resolver"
expect "only expected warnings" 0 0 "$resolver" 0 "" ""
expect "a failed build" 1 3 "$resolver" 3 "[ 50%] Building CXX object a.o" ""
[ "$failed" -eq 0 ] && echo "logged_build: failures, warnings and expected warnings shown as they should be"
exit "$failed"
