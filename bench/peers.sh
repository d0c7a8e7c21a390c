#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What idle peers cost the server: for 1,000, 5,000 and 19,000 peers held
# open at once, the server's resident memory and threads, the kernel's extra
# memory per peer (Slab + KernelStack of /proc/meminfo), and the server's CPU
# time to accept them all; then one stream's rate with and without 19,000
# idle peers beside it, in alternating rounds. Medians and ranges.
#   bench/peers.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
source scripts/build-loadgen.sh
source bench/stats.sh
source bench/sides.sh
mkdir -p build/bench
gcc -O2 -o build/bench/hold_peers bench/hold_peers.c
[ "$(ulimit -Hn)" -ge 19100 ] || { echo "the hard open-files limit is below 19,100" >&2; exit 1; }
work=$(mktemp -d)
# Each a pid, and its identity for the kill (scripts/processes.sh).
server= holder= server_id= holder_id=
cleanup() {
    kill_process TERM "$holder_id"
    kill_process TERM "$server_id"
    rm -rf "$work"
}
trap cleanup EXIT
port=$((20000 + RANDOM % 10000))  # below the ephemeral range
clock_ticks=$(getconf CLK_TCK)

kernel_kib() { awk '/^(Slab|KernelStack):/ { sum += $2 } END { print sum }' /proc/meminfo; }
status_of() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
cpu_of() { awk -v t="$clock_ticks" '{ print ($14 + $15) / t }' "/proc/$1/stat"; }

start_server() {
    build/loadgen -mode server -port "$port" -dur 600 >/dev/null &
    server=$!
    server_id=$(process_identity "$server") || true
    wait_listening "our server" "$port" "$server_id"
}
stop_server() {
    kill_process TERM "$server_id"
    wait "$server" 2>/dev/null || true
    server= server_id=
}
hold() {  # count: starts the holder and waits until it holds them all
    build/bench/hold_peers "$port" "$1" >"$work/held" &
    holder=$!
    holder_id=$(process_identity "$holder") || true
    for _ in $(seq 600); do grep -q held "$work/held" && break; sleep 0.1; done
    grep -q held "$work/held" || { echo "the peers could not all connect" >&2; exit 1; }
    sleep 1  # the accept loop takes the last of them
}
release() {
    kill_process TERM "$holder_id"
    wait "$holder" 2>/dev/null || true
    holder= holder_id=
    sleep 1  # the kernel frees the sockets
}

printf 'idle peers held by one server, %d rounds: median (range)\n' "$rounds"
for peers in 1000 5000 19000; do
    rss=() threads=() kernel=() accept_cpu=()
    for ((i = 0; i < rounds; i++)); do
        start_server
        kernel_before=$(kernel_kib)
        cpu_before=$(cpu_of "$server")
        hold "$peers"
        rss+=("$(status_of "$server" VmRSS)")
        threads+=("$(status_of "$server" Threads)")
        kernel+=("$(echo "($(kernel_kib) - $kernel_before) * 1024 / $peers" | bc -l)")
        accept_cpu+=("$(echo "$(cpu_of "$server") - $cpu_before" | bc -l)")
        release
        stop_server
    done
    printf '  %6d peers: server RSS %s KiB, threads %s, kernel %s bytes a peer, CPU to accept %s s\n' "$peers" \
        "$(shown %.0f "${rss[@]}")" "$(shown %.0f "${threads[@]}")" "$(shown %.0f "${kernel[@]}")" \
        "$(shown %.3f "${accept_cpu[@]}")"
done

rate_once() {
    figure_of "our client" "$(build/loadgen -mode client -addr "127.0.0.1:$port" -dur 3 |
        sed -n 's/.*总发送 \([0-9.]*\) MB\/s.*/\1/p')"
}
alone=() beside=()
for ((i = 0; i < rounds; i++)); do
    start_server
    alone+=("$(rate_once)")
    hold 19000
    beside+=("$(rate_once)")
    release
    stop_server
done
printf '  one stream, MiB/s: alone %s, beside 19,000 idle peers %s, ratio of medians %.2f\n' \
    "$(shown %.0f "${alone[@]}")" "$(shown %.0f "${beside[@]}")" \
    "$(echo "$(median "${beside[@]}") / $(median "${alone[@]}")" | bc -l)"
