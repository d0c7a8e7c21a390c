#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CPU load against stress-ng in alternating rounds: processor time used over
# the same duration, the stop latency, and the cost of a run with no load
# against /bin/true. Medians and ranges over the rounds.
#   bench/cpu.sh [seconds] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
dur=${1:-3}
rounds=${2:-3}
source scripts/build-loadgen.sh
source bench/stats.sh
command -v stress-ng >/dev/null || { echo "stress-ng is not installed (apt-get install stress-ng)" >&2; exit 1; }

cpu_seconds() { /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2}'; }
wall_ms() { local start end; start=$(date +%s%N); "$@" >/dev/null; end=$(date +%s%N); echo "($end - $start) / 1000000" | bc -l; }

ours=() theirs=() latency=()
for ((i = 0; i < rounds; i++)); do
    ours+=("$(cpu_seconds build/loadgen -cpu 2 -dur "$dur")")
    theirs+=("$(cpu_seconds stress-ng --cpu 2 -t "$dur" --quiet)")
    # The process must be gone right after its duration, not linger.
    latency+=("$(echo "$(wall_ms build/loadgen -cpu 2 -dur 2) - 2000" | bc -l)")
done
printf 'cpu load, 2 workers for %d s, %d alternating rounds: median (range)\n' "$dur" "$rounds"
printf '  loadgen    %s CPU s\n' "$(shown %.2f "${ours[@]}")"
printf '  stress-ng  %s CPU s\n' "$(shown %.2f "${theirs[@]}")"
printf '  ratio of medians (loadgen / stress-ng) %.3f   target >= 0.98\n' \
    "$(echo "$(median "${ours[@]}") / $(median "${theirs[@]}")" | bc -l)"
printf '  stop latency (wall of -cpu 2 -dur 2, minus 2 s) %s ms   target < 20 ms\n' "$(shown %.1f "${latency[@]}")"

runs=200
time_runs() {
    local start end
    start=$(date +%s%N)
    for ((n = 0; n < runs; n++)); do "$@" >/dev/null; done
    end=$(date +%s%N)
    echo "($end - $start) / $runs / 1000000" | bc -l
}
empty=() truth=()
for ((i = 0; i < rounds; i++)); do
    empty+=("$(time_runs build/loadgen)")
    truth+=("$(time_runs /bin/true)")
done
printf '  no-load run %s ms, /bin/true %s ms, ratio of medians %.2f   target <= 2\n' "$(shown %.3f "${empty[@]}")" \
    "$(shown %.3f "${truth[@]}")" "$(echo "$(median "${empty[@]}") / $(median "${truth[@]}")" | bc -l)"

# Many workers: the wall time of `-cpu N -dur 1` and the time from the start
# to the "CPU 压力已启动" line, which comes once all N were started.
many_round() {  # workers: prints "wall-seconds line-seconds"
    python3 - "$1" <<'PY'
import subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(["build/loadgen", "-cpu", sys.argv[1], "-dur", "1"], stdout=subprocess.PIPE)
seen, line_at = b"", float("nan")
while chunk := child.stdout.read1(4096):
    seen += chunk
    if line_at != line_at and "CPU 压力已启动".encode() in seen:
        line_at = time.monotonic() - start
child.wait()
print(time.monotonic() - start, line_at)
PY
}
# The duration starts at that line, so the wall time beyond the line and
# its second is how long the run took to end: the stop reaching every
# worker, and their exits.
for workers in 2000 8000 30000; do
    walls=() lines=() ends=()
    for ((i = 0; i < rounds; i++)); do
        read -r wall line < <(many_round "$workers")
        walls+=("$wall") lines+=("$line") ends+=("$(echo "$wall - $line - 1" | bc -l)")
        sleep 2  # the last run's threads are gone
    done
    printf '  -cpu %d -dur 1: wall %s s, started line after %s s (%s ms a worker), ended %s s after its second\n' \
        "$workers" "$(shown %.2f "${walls[@]}")" "$(shown %.3f "${lines[@]}")" \
        "$(echo "$(median "${lines[@]}") * 1000 / $workers" | bc -l | xargs printf %.3f)" "$(shown %.2f "${ends[@]}")"
done
