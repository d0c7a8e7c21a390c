#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Processor time (user + system) of `loadgen -mem MB -dur 2` (allocate,
# fill, hold, release) against a plain C fill of a huge-page-advised mapping,
# in alternating rounds, with a malloc + byte loop for scale. The run ends at
# its deadline, a fill still running included, so its wall time says
# nothing of the fill; holding the block costs no processor time, so the
# processor time is the fill's. Medians and ranges over the rounds.
#   bench/memory.sh [MB] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-4096}
rounds=${2:-5}
source scripts/build-loadgen.sh
source bench/stats.sh
mkdir -p build/bench
gcc -O2 -o build/bench/fill_reference bench/fill_reference.c

# User plus system seconds of a command.
seconds() {
    local TIMEFORMAT='%U %S' times
    times=$({ time "$@" >/dev/null; } 2>&1)
    echo "${times% *} + ${times#* }" | bc -l
}

# Long enough for the fill to finish well before the deadline.
hold=${LOADGEN_BENCH_HOLD:-2}
ours=() theirs=()
for ((i = 0; i < rounds; i++)); do
    ours+=("$(seconds build/loadgen -mem "$mb" -dur "$hold")")
    theirs+=("$(seconds build/bench/fill_reference "$mb")")
done
naive=$(seconds build/bench/fill_reference "$mb" naive)
printf 'memory fill of %d MiB, %d alternating rounds, processor seconds: median (range)\n' "$mb" "$rounds"
printf '  loadgen -mem %d -dur %d      %s s\n' "$mb" "$hold" "$(shown %.3f "${ours[@]}")"
printf '  huge-page mapping + memset  %s s\n' "$(shown %.3f "${theirs[@]}")"
printf '  malloc + byte loop          %.3f s (one run)\n' "$naive"
printf '  ratio of medians (reference / loadgen) %.3f   target >= 0.9\n' \
    "$(echo "$(median "${theirs[@]}") / $(median "${ours[@]}")" | bc -l)"
