#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The release suite, run several times in a row beside a CPU hog on every
# processor it may use and an I/O hog (stress-ng --cpu N --io 2), as on a
# busy CI host: each run must pass. With processors named (taskset's list,
# say 0,1), the suite and the hogs are confined to them, as a machine of
# that many processors would be. A command after -- runs in the suite's
# place: the packaging stages of the CI graph, say,
#   scripts/suite-beside-hogs.sh 3 -- make -f .ci/stages.mk -j20 LOGS=build/hogs packaging-rpms
#   scripts/suite-beside-hogs.sh [runs, 3 by default] [processors] [-- command...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/build-jobs.sh
ensure_needs suite hogs
runs=3 processors=0-$(($(nproc --all) - 1))
if [ $# -gt 0 ] && [ "$1" != -- ]; then runs=$1; shift; fi
if [ $# -gt 0 ] && [ "$1" != -- ]; then processors=$1; shift; fi
[ "${1:-}" != -- ] || shift
confined() { taskset -c "$processors" "$@"; }
count=$(confined nproc)
command=("$@")
if [ ${#command[@]} -eq 0 ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release >/dev/null
    command=(ctest --preset release)
fi
hogs=
trap '[ -z "$hogs" ] || kill -- "-$hogs" 2>/dev/null || true' EXIT
setsid taskset -c "$processors" stress-ng --cpu "$count" --io 2 --timeout 2h --quiet &
hogs=$!
failed=0
mkdir -p build
for run in $(seq "$runs"); do
    started=$SECONDS
    log=build/beside-hogs-$run.log
    if confined "${command[@]}" >"$log" 2>&1; then
        echo "run $run of $runs on $count processors ($processors) beside the hogs: passed in $((SECONDS - started)) s"
    else
        failed=1
        echo "run $run of $runs on $count processors ($processors) beside the hogs: FAILED after $((SECONDS - started)) s"
        if grep -q 'The following tests FAILED' "$log"; then sed -n '/The following tests FAILED/,$p' "$log"; else tail -40 "$log"; fi
    fi
done
exit "$failed"
