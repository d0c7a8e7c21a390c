#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Wall time of `loadgen -mem MB -dur 0` (allocate, fill, release) against a
# plain C fill of a huge-page-advised mapping, in alternating rounds, with a
# malloc + byte loop for scale. Medians and ranges over the rounds.
#   bench/memory.sh [MB] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-4096}
rounds=${2:-5}
source bench/build.sh
source bench/stats.sh
mkdir -p build/bench
gcc -O2 -o build/bench/fill_reference bench/fill_reference.c

seconds() { local start end; start=$(date +%s%N); "$@" >/dev/null; end=$(date +%s%N); echo "($end - $start) / 1000000000" | bc -l; }

ours=() theirs=()
for ((i = 0; i < rounds; i++)); do
    ours+=("$(seconds build/loadgen -mem "$mb" -dur 0)")
    theirs+=("$(seconds build/bench/fill_reference "$mb")")
done
naive=$(seconds build/bench/fill_reference "$mb" naive)
printf 'memory fill of %d MiB, %d alternating rounds: median (range)\n' "$mb" "$rounds"
printf '  loadgen -mem %d -dur 0      %s s\n' "$mb" "$(shown %.3f "${ours[@]}")"
printf '  huge-page mapping + memset  %s s\n' "$(shown %.3f "${theirs[@]}")"
printf '  malloc + byte loop          %.3f s (one run)\n' "$naive"
printf '  ratio of medians (reference / loadgen) %.3f   target >= 0.9\n' \
    "$(echo "$(median "${theirs[@]}") / $(median "${ours[@]}")" | bc -l)"
