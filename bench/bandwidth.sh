#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Loopback throughput of our server and client against iperf3 (-l 64K) and
# against the limit, a plain C sender into a MSG_TRUNC receiver, in
# alternating rounds of a few seconds; with the CPU seconds each side of
# loadgen and iperf3 spends per GiB moved. Medians and ranges over the rounds.
# Once on every processor and once confined to two (taskset), since the
# receiving side behaves differently on each.
#   bench/bandwidth.sh [seconds per round] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
dur=${1:-3}
rounds=${2:-5}
if [ -z "${BENCH_PROCESSORS:-}" ]; then
    for processors in "0-$(($(nproc) - 1))" 0,1; do
        BENCH_PROCESSORS=$processors taskset -c "$processors" "$0" "$dur" "$rounds"
    done
    exit
fi
source scripts/build-loadgen.sh
source bench/stats.sh
source bench/sides.sh
command -v iperf3 >/dev/null || { echo "iperf3 is not installed (apt-get install iperf3)" >&2; exit 1; }
mkdir -p build/bench
gcc -O2 -o build/bench/send_reference bench/send_reference.c
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 10000))  # below the ephemeral range

cpu_of() { awk '{print $1 + $2}' "$1"; }  # a /usr/bin/time -f '%U %S' file
per_gib() { echo "$(cpu_of "$1") / ($2 * $dur / 1024)" | bc -l; }  # time file, MiB/s

ours_round() {
    /usr/bin/time -f '%U %S' -o "$work/server.time" build/loadgen -mode server -port "$port" -dur $((dur + 1)) >/dev/null &
    local server=$!
    server_listens "our server" "$port" "$server"
    local rate
    rate=$(/usr/bin/time -f '%U %S' -o "$work/client.time" build/loadgen -mode client -addr "127.0.0.1:$port" -dur "$dur" |
        sed -n 's/.*总发送 \([0-9.]*\) MB\/s.*/\1/p') || true
    wait "$server"
    rate=$(figure_of "our client" "$rate")
    echo "$rate $(per_gib "$work/server.time" "$rate") $(per_gib "$work/client.time" "$rate")"
}

iperf_round() {
    /usr/bin/time -f '%U %S' -o "$work/server.time" iperf3 -s -1 -p "$port" >/dev/null &
    local server=$! identity
    identity=$(process_identity "$server") || true
    wait_listening "the iperf3 server" "$port" "$identity" || return 1
    # A server for one client would wait on for one that never came.
    /usr/bin/time -f '%U %S' -o "$work/client.time" iperf3 -c 127.0.0.1 -p "$port" -l 64K -t "$dur" -J >"$work/iperf.json" ||
        kill_process TERM "$identity"
    wait "$server" || true
    local rate
    rate=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"] / 2**20 / '"$dur"')' "$work/iperf.json") || true
    rate=$(figure_of "the iperf3 client" "$rate")
    echo "$rate $(per_gib "$work/server.time" "$rate") $(per_gib "$work/client.time" "$rate")"
}

reference_round() {
    build/bench/send_reference server "$port" "$dur" &
    local server=$! rate
    server_listens "the C receiver" "$port" "$server"
    rate=$(build/bench/send_reference client "$port" "$dur") || true
    wait "$server"
    figure_of "the C sender" "$rate"
}

# Eight streams at once into one receiver, the rates added up.
streams=8
ours_streams_round() {
    build/loadgen -mode server -port "$port" -dur $((dur + 2)) >/dev/null &
    local server=$! clients=()
    server_listens "our server" "$port" "$server"
    for ((s = 0; s < streams; s++)); do
        build/loadgen -mode client -addr "127.0.0.1:$port" -dur "$dur" >"$work/client.$s" &
        clients+=($!)
    done
    wait "${clients[@]}" || true
    wait "$server"
    # Every stream's rate, or the round has no figure.
    local rates
    rates=$(cat "$work"/client.* | sed -n 's/.*总发送 \([0-9.]*\) MB\/s.*/\1/p')
    [ "$(grep -c . <<<"$rates")" -eq "$streams" ] ||
        { echo "our $streams clients gave $(grep -c . <<<"$rates") rates" >&2; return 1; }
    awk '{ sum += $1 } END { print sum }' <<<"$rates"
}

reference_streams_round() {
    build/bench/send_reference server "$port" "$dur" "$streams" &
    local server=$! clients=()
    server_listens "the C receiver" "$port" "$server"
    for ((s = 0; s < streams; s++)); do
        build/bench/send_reference client "$port" "$dur" >"$work/reference.$s" &
        clients+=($!)
    done
    wait "${clients[@]}"
    wait "$server"
    awk '{ sum += $1 } END { print sum }' "$work"/reference.*
}

ours=() ours_server=() ours_client=() theirs=() theirs_server=() theirs_client=() limit=()
ours_many=() limit_many=()
for ((i = 1; i <= rounds; i++)); do
    # Taken whole first: a round's failure must stop the script, which
    # read from < <(...) would not see.
    line=$(ours_round)
    read -r rate s c <<<"$line"
    ours+=("$rate") ours_server+=("$s") ours_client+=("$c")
    line=$(iperf_round)
    read -r rate s c <<<"$line"
    theirs+=("$rate") theirs_server+=("$s") theirs_client+=("$c")
    limit+=("$(reference_round)")
    ours_many+=("$(ours_streams_round)")
    limit_many+=("$(reference_streams_round)")
done
printf 'loopback bandwidth on processors %s, %d alternating rounds of %d s: median (range), MiB/s\n' \
    "$BENCH_PROCESSORS" "$rounds" "$dur"
printf '  loadgen        %s   CPU s per GiB server %s, client %s\n' "$(shown %.0f "${ours[@]}")" \
    "$(shown %.3f "${ours_server[@]}")" "$(shown %.3f "${ours_client[@]}")"
printf '  iperf3 -l 64K  %s   CPU s per GiB server %s, client %s\n' "$(shown %.0f "${theirs[@]}")" \
    "$(shown %.3f "${theirs_server[@]}")" "$(shown %.3f "${theirs_client[@]}")"
printf '  C send/recv    %s\n' "$(shown %.0f "${limit[@]}")"
printf '  ratio of medians: loadgen / iperf3 %.2f, loadgen / C limit %.2f   target >= 0.95 of the limit\n' \
    "$(echo "$(median "${ours[@]}") / $(median "${theirs[@]}")" | bc -l)" \
    "$(echo "$(median "${ours[@]}") / $(median "${limit[@]}")" | bc -l)"
printf '  %d streams at once, rates added: loadgen %s, C send/recv %s, ratio of medians %.2f   target >= 0.95\n' \
    "$streams" "$(shown %.0f "${ours_many[@]}")" "$(shown %.0f "${limit_many[@]}")" \
    "$(echo "$(median "${ours_many[@]}") / $(median "${limit_many[@]}")" | bc -l)"
