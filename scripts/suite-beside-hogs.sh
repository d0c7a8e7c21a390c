#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The release suite, run several times in a row beside a CPU hog on every
# processor it may use and an I/O hog (stress-ng --cpu N --io 2), as on a
# busy CI host: each run must pass. With processors named (taskset's list,
# say 0,1), the suite and the hogs are confined to them, as a machine of
# that many processors would be.
#   scripts/suite-beside-hogs.sh [runs, 3 by default] [processors]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure-packages.sh
source scripts/build-jobs.sh
ensure_packages cmake g++ make googletest libgtest-dev socat iproute2 netbase vde2 stress-ng util-linux
runs=${1:-3}
processors=${2:-0-$(($(nproc --all) - 1))}
confined() { taskset -c "$processors" "$@"; }
count=$(confined nproc)

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
hogs=
trap '[ -z "$hogs" ] || kill -- "-$hogs" 2>/dev/null || true' EXIT
setsid taskset -c "$processors" stress-ng --cpu "$count" --io 2 --timeout 2h --quiet &
hogs=$!
failed=0
for run in $(seq "$runs"); do
    started=$SECONDS
    if confined ctest --preset release >"build/beside-hogs-$run.log" 2>&1; then
        echo "run $run of $runs on $count processors ($processors) beside the hogs: passed in $((SECONDS - started)) s"
    else
        failed=1
        echo "run $run of $runs on $count processors ($processors) beside the hogs: FAILED after $((SECONDS - started)) s"
        sed -n '/The following tests FAILED/,$p' "build/beside-hogs-$run.log"
    fi
done
exit "$failed"
