#!/usr/bin/env bash
# Wall time of `loadgen -mem MB -dur 0` (allocate, fill, release) against a
# plain C fill of a huge-page-advised mapping, alternating, best of N each.
#   bench/memory.sh [MB] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-4096}
rounds=${2:-5}
source bench/build.sh
mkdir -p build/bench
gcc -O2 -o build/bench/fill_reference bench/fill_reference.c

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); echo "$end - $start" | bc; }
best() { sort -g | head -1; }

ours=() theirs=()
for ((i = 0; i < rounds; i++)); do
    ours+=("$(seconds build/loadgen -mem "$mb" -dur 0)")
    theirs+=("$(seconds build/bench/fill_reference "$mb")")
done
naive=$(seconds build/bench/fill_reference "$mb" naive)
o=$(printf '%s\n' "${ours[@]}" | best)
t=$(printf '%s\n' "${theirs[@]}" | best)
printf 'memory fill of %d MiB, best of %d\n' "$mb" "$rounds"
printf '  loadgen -mem %d -dur 0      %6.3f s\n' "$mb" "$o"
printf '  huge-page mapping + memset  %6.3f s\n' "$t"
printf '  malloc + byte loop          %6.3f s\n' "$naive"
printf '  ratio (reference / loadgen) %6.3f   target >= 0.9\n' "$(echo "$t / $o" | bc -l)"
