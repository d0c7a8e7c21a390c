#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Connection churn on loopback: a C client of 1, 2, 4 and 8 threads
# (connect, send 4 KiB, close) against our server and two C servers of
# bench/churn_reference.c: one thread with one epoll set, and a SO_REUSEPORT
# listener and epoll set on each of as many threads as there are
# processors. All on the processors this script was given (run it under
# taskset -c 0,1 for a machine of two), in alternating rounds; connections
# a second as median (range), and ours over the better C server's median.
# Where the clients outnumber the processors every server's queues
# overflow, and a round's figure is a draw of one-second stalls: give
# such a machine rounds of 10 s (docs/performance.md says why).
#   bench/churn.sh [seconds per round] [rounds] [client sizes]
set -euo pipefail
cd "$(dirname "$0")/.."
dur=${1:-3}
rounds=${2:-3}
sizes=${3:-1 2 4 8}
source scripts/build-loadgen.sh
source bench/stats.sh
source bench/sides.sh
source bench/churn_servers.sh
command -v ss >/dev/null || { echo "ss is not installed (apt-get install iproute2)" >&2; exit 1; }
# Below the ephemeral range, where the client's own ports never are.
port=$((20000 + RANDOM % 5000))
processors=$(nproc)

# One round of a server kind on `port` against a client of that many
# threads: the client's connections a second. Each round is given a port
# of its own, away from the last one's closing sockets.
round() {  # kind, client threads, port
    local figure
    figure=$(against_server "$1" "$3" $((dur + 2)) build/bench/churn_reference client "$3" "$dur" "$2") || return 1
    figure_of "the client against the $1 server" "$figure"
}

printf 'connection churn on loopback, %d processors, %d alternating rounds of %d s: median (range), connections a second\n' \
    "$processors" "$rounds" "$dur"
printf '%8s  %-24s %-24s %-24s %s\n' clients loadgen "C one thread" "C listener a processor" "ours / better C"
for clients in $sizes; do
    ours=() epoll=() reuseport=()
    for ((i = 0; i < rounds; i++)); do
        # Out here: inside $(...) the increment would be the subshell's.
        port=$((port + 1))
        ours+=("$(round ours "$clients" "$port")")
        port=$((port + 1))
        epoll+=("$(round epoll "$clients" "$port")")
        port=$((port + 1))
        reuseport+=("$(round reuseport "$clients" "$port")")
    done
    better=$(median "${epoll[@]}")
    name="one thread"
    if awk -v a="$(median "${reuseport[@]}")" -v b="$better" 'BEGIN { exit !(a > b) }'; then
        better=$(median "${reuseport[@]}") name="listener a processor"
    fi
    printf '%8d  %-24s %-24s %-24s %.2f (against %s)\n' "$clients" "$(shown %.0f "${ours[@]}")" \
        "$(shown %.0f "${epoll[@]}")" "$(shown %.0f "${reuseport[@]}")" \
        "$(echo "$(median "${ours[@]}") / $better" | bc -l)" "$name"
done
