#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Connection churn on loopback: a C client of 2 and of 4 threads (connect,
# send 4 KiB, close) against our server and two C servers of
# bench/churn_reference.c: one thread with one epoll set, and a SO_REUSEPORT
# listener and epoll set on each of as many threads as the row has
# processors. Once on every processor and once confined to two (taskset), in
# alternating rounds; connections a second, medians and ranges.
#   bench/churn.sh [seconds per round] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
dur=${1:-2}
rounds=${2:-5}
source scripts/build-loadgen.sh
source bench/stats.sh
command -v ss >/dev/null || { echo "ss is not installed (apt-get install iproute2)" >&2; exit 1; }
mkdir -p build/bench
gcc -O2 -pthread -o build/bench/churn_reference bench/churn_reference.c
# Below the ephemeral range, where the client's own ports never are.
port=$((20000 + RANDOM % 5000))

# Waits until something listens on $1, for at most 5 s.
wait_listening() {
    for _ in $(seq 50); do
        [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# One round: the server command (the port and the duration appended as
# needed by `server_of`), then the client's connections a second. Each
# round has a port of its own, away from the last one's closing sockets.
round() {
    local kind=$1 cpus=$2 clients=$3 threads
    threads=$(taskset -c "$cpus" nproc)
    port=$((port + 1))
    case $kind in
    ours) taskset -c "$cpus" build/loadgen -mode server -port "$port" -dur $((dur + 2)) >/dev/null & ;;
    epoll) taskset -c "$cpus" build/bench/churn_reference epoll "$port" $((dur + 2)) & ;;
    reuseport) taskset -c "$cpus" build/bench/churn_reference reuseport "$port" $((dur + 2)) "$threads" & ;;
    esac
    local server=$!
    wait_listening "$port"
    taskset -c "$cpus" build/bench/churn_reference client "$port" "$dur" "$clients"
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
}

ratio() { echo "$(median $1) / $(median $2)" | bc -l; }

all="0-$(($(nproc) - 1))"
printf 'connection churn on loopback, %d alternating rounds of %d s: median (range), connections a second\n' \
    "$rounds" "$dur"
for cpus in "$all" 0,1; do
    for clients in 2 4; do
        ours=() epoll=() reuseport=()
        for ((i = 0; i < rounds; i++)); do
            ours+=("$(round ours "$cpus" "$clients")")
            epoll+=("$(round epoll "$cpus" "$clients")")
            reuseport+=("$(round reuseport "$cpus" "$clients")")
        done
        printf '  processors %s, %d client threads: loadgen %s, C epoll %s, C SO_REUSEPORT %s\n' "$cpus" "$clients" \
            "$(shown %.0f "${ours[@]}")" "$(shown %.0f "${epoll[@]}")" "$(shown %.0f "${reuseport[@]}")"
        printf '    ratios of medians: loadgen / C epoll %.2f (target >= 1.0), loadgen / C SO_REUSEPORT %.2f (target >= 0.9)\n' \
            "$(ratio "${ours[*]}" "${epoll[*]}")" "$(ratio "${ours[*]}" "${reuseport[*]}")"
    done
done
