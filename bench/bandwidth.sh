#!/usr/bin/env bash
# Loopback throughput of our server and client against iperf3 (-l 64K), in
# alternating rounds of a few seconds, with the CPU seconds each side spends
# per GiB moved.
#   bench/bandwidth.sh [seconds per round] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
dur=${1:-3}
rounds=${2:-3}
source bench/build.sh
command -v iperf3 >/dev/null || { echo "iperf3 is not installed (apt-get install iperf3)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))

cpu_of() { awk '{print $1 + $2}' "$1"; }  # a /usr/bin/time -f '%U %S' file

ours_round() {
    /usr/bin/time -f '%U %S' -o "$work/server.time" build/loadgen -mode server -port "$port" -dur $((dur + 1)) >/dev/null &
    local server=$!
    sleep 0.3
    local rate
    rate=$(/usr/bin/time -f '%U %S' -o "$work/client.time" build/loadgen -mode client -addr "127.0.0.1:$port" -dur "$dur" |
        sed -n 's/.*总发送 \([0-9.]*\) MB\/s.*/\1/p')
    wait "$server"
    local gib
    gib=$(echo "$rate * $dur / 1024" | bc -l)
    echo "$rate $(echo "$(cpu_of "$work/server.time") / $gib" | bc -l) $(echo "$(cpu_of "$work/client.time") / $gib" | bc -l)"
}

iperf_round() {
    /usr/bin/time -f '%U %S' -o "$work/server.time" iperf3 -s -1 -p "$port" >/dev/null &
    local server=$!
    sleep 0.3
    /usr/bin/time -f '%U %S' -o "$work/client.time" iperf3 -c 127.0.0.1 -p "$port" -l 64K -t "$dur" -J >"$work/iperf.json"
    wait "$server"
    local rate gib
    rate=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"] / 2**20 / '"$dur"')' "$work/iperf.json")
    gib=$(echo "$rate * $dur / 1024" | bc -l)
    echo "$rate $(echo "$(cpu_of "$work/server.time") / $gib" | bc -l) $(echo "$(cpu_of "$work/client.time") / $gib" | bc -l)"
}

sum_ours=0 sum_iperf=0
printf 'loopback bandwidth, %d rounds of %d s (MiB/s; CPU s per GiB server/client)\n' "$rounds" "$dur"
for ((i = 1; i <= rounds; i++)); do
    read -r rate scpu ccpu < <(ours_round)
    printf '  round %d loadgen %9.1f MiB/s  %.3f / %.3f\n' "$i" "$rate" "$scpu" "$ccpu"
    sum_ours=$(echo "$sum_ours + $rate" | bc -l)
    read -r rate scpu ccpu < <(iperf_round)
    printf '  round %d iperf3  %9.1f MiB/s  %.3f / %.3f\n' "$i" "$rate" "$scpu" "$ccpu"
    sum_iperf=$(echo "$sum_iperf + $rate" | bc -l)
done
printf '  ratio (loadgen / iperf3) %.2f   target >= 1.6\n' "$(echo "$sum_ours / $sum_iperf" | bc -l)"
