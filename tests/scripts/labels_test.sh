#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The tests' groups, as ctest reads them from the tree in $1: no heavy or
# end-to-end test among the unit tests, which run side by side in
# seconds, and every heavy test in the heavy group, whose tests run alone
# (tests/CMakeLists.txt). A heavy suite is one whose name begins with
# Heavy, after its instantiation's name where it has one.
set -euo pipefail
tree=${1:?the build tree}
names() {  # ctest's options...
    ctest --test-dir "$tree" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p' | sort
}
all=$(names)
[ -n "$all" ] || { echo "ctest lists no tests in $tree"; exit 1; }
failed=0
misplaced=$(grep -E '(^|/)Heavy|EndToEnd\.' <<<"$(names -L unit)" || true)
if [ -n "$misplaced" ]; then
    echo "end-to-end or heavy tests labelled unit:"
    echo "$misplaced"
    failed=1
fi
heavy=$(grep -E '(^|/)Heavy' <<<"$all" || true)
alone=$(names -L heavy)
if [ "$heavy" != "$alone" ]; then
    echo "heavy tests outside the heavy group (run alone), or the group holding others:"
    diff <(echo "$heavy") <(echo "$alone") || true
    failed=1
fi
[ "$failed" -eq 0 ] && echo "labels: $(wc -l <<<"$heavy") heavy tests run alone, none among the unit tests"
exit "$failed"
