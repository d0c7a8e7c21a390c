#!/usr/bin/env bash
# CPU load against stress-ng in the same run: processor time used over the
# same duration, the stop latency, and the cost of a run with no load
# against /bin/true.
#   bench/cpu.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
dur=${1:-3}
source bench/build.sh
command -v stress-ng >/dev/null || { echo "stress-ng is not installed (apt-get install stress-ng)" >&2; exit 1; }

cpu_seconds() { /usr/bin/time -f '%U %S %e' "$@" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2, $3}'; }

read -r ours ours_wall < <(cpu_seconds build/loadgen -cpu 2 -dur "$dur")
read -r theirs theirs_wall < <(cpu_seconds stress-ng --cpu 2 -t "$dur" --quiet)
printf 'cpu load, 2 workers for %d s\n' "$dur"
printf '  loadgen    %6.2f CPU s in %5.2f s\n' "$ours" "$ours_wall"
printf '  stress-ng  %6.2f CPU s in %5.2f s\n' "$theirs" "$theirs_wall"
printf '  ratio (loadgen / stress-ng) %.3f   target >= 0.98\n' "$(echo "$ours / $theirs" | bc -l)"

# Usage right after the summary: the process must be gone, not lingering.
start=$(date +%s.%N)
build/loadgen -cpu 2 -dur 2 >/dev/null
end=$(date +%s.%N)
printf '  stop latency (wall of -cpu 2 -dur 2, minus 2 s) %.1f ms   target < 20 ms\n' "$(echo "($end - $start - 2) * 1000" | bc -l)"

runs=200
time_runs() { local start end; start=$(date +%s.%N); for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done; end=$(date +%s.%N); echo "($end - $start) / $runs * 1000" | bc -l; }
empty=$(time_runs build/loadgen)
true_ms=$(time_runs /bin/true)
printf '  no-load run %.3f ms, /bin/true %.3f ms, ratio %.2f   target <= 2\n' "$empty" "$true_ms" "$(echo "$empty / $true_ms" | bc -l)"
