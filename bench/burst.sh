#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A burst of peers on loopback: P processes, released at the same
# instant, each open N connections at once, send 16 KiB on each, shut
# their side and wait for the server's end of stream
# (bench/churn_reference.c burst). Against our server and the two C
# servers of bench/churn_reference.c, in alternating rounds, on the
# processors this script was given (taskset -c 0,1 for a machine of two).
# Prints the time to drain the burst as median (range), the peers that
# any server's rounds retried (a SYN or an ACK sent again: a peer that
# found a queue full waits a second for it) or lost, and the better C
# server's median time over ours: 1.0 is as fast, more is faster.
#   bench/burst.sh [rounds] [bursts, PROCESSESxPEERS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
bursts=${2:-4x500 8x1000}
source scripts/build-loadgen.sh
source bench/stats.sh
source bench/sides.sh
source bench/churn_servers.sh
command -v ss >/dev/null || { echo "ss is not installed (apt-get install iproute2)" >&2; exit 1; }
# Every peer holds a descriptor in the C servers and in the burst itself.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 9000 ] || { echo "the hard open-files limit is below 9,000" >&2; exit 1; }
# Below the ephemeral range, where the bursts' own ports never are. Each
# round has a port of its own, away from the last one's closing sockets.
port=$((20000 + RANDOM % 5000))
processors=$(nproc)

# One round: a server of `kind` on `port`, one burst against it; prints
# "seconds retried lost", or fails with a line when the server never
# listened or the burst gave no figure.
round() {  # kind, port, processes, peers
    local figure seconds retried lost
    figure=$(against_server "$1" "$2" 60 build/bench/churn_reference burst "$2" "$3" "$4") || return 1
    read -r seconds retried lost <<<"$figure" || true
    figure_of "the burst against the $1 server" "${seconds:-}" >/dev/null
    echo "$figure"
}

column() { awk -v c="$1" '{ print $c }' "$2"; }
total() { awk -v c="$1" '{ s += $c } END { print s + 0 }' "$2"; }

printf 'bursts on loopback, %d processors, %d alternating rounds: seconds to drain, median (range); peers retried/lost in all rounds\n' \
    "$processors" "$rounds"
printf '%10s  %-32s %-32s %-32s %s\n' burst loadgen "C one thread" "C listener a processor" "better C / ours"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for burst in $bursts; do
    processes=${burst%x*} peers=${burst#*x}
    rm -f "$work"/*
    for ((i = 0; i < rounds; i++)); do
        for kind in ours epoll reuseport; do
            # Out here: inside $(...) the increment would be the subshell's.
            port=$((port + 1))
            figure=$(round "$kind" "$port" "$processes" "$peers")
            echo "$figure" >>"$work/$kind"
        done
    done
    cells=()
    for kind in ours epoll reuseport; do
        mapfile -t times < <(column 1 "$work/$kind")
        cells+=("$(shown %.3f "${times[@]}") $(total 2 "$work/$kind")/$(total 3 "$work/$kind")")
    done
    mapfile -t ours < <(column 1 "$work/ours")
    mapfile -t epoll < <(column 1 "$work/epoll")
    mapfile -t reuseport < <(column 1 "$work/reuseport")
    better=$(median "${epoll[@]}")
    name="one thread"
    if awk -v a="$(median "${reuseport[@]}")" -v b="$better" 'BEGIN { exit !(a < b) }'; then
        better=$(median "${reuseport[@]}") name="listener a processor"
    fi
    printf '%10s  %-32s %-32s %-32s %.2f (against %s)\n' "$burst" "${cells[@]}" \
        "$(echo "$better / $(median "${ours[@]}")" | bc -l)" "$name"
done
