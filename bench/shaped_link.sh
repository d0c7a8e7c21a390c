#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Accuracy on real links: two network namespaces joined by a veth pair or,
# for a round trip, by two taps of vde2's switches with a wirefilter
# between them that delays each frame by half of it in each direction (the
# kernel has no netem); the client's side shaped with a token bucket (tc
# tbf). For each link and duration: the payload rate the link can carry
# (1,448 bytes of stream in every 1,514-byte frame), loadgen's rate,
# iperf3's sender and receiver figures, all in MiB/s, and loadgen's error
# against iperf3's receiver, which counts what arrived. Needs root,
# iproute2, iperf3 and, for a round trip, vde2.
#   bench/shaped_link.sh [rates in Mbit/s, 0 = unshaped]
# with ROUND_TRIPS (ms, default "0 20 100") and DURATIONS (s, default
# "1 2 5 10 30") in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
rates=("${@:-10 100 1000 0}")
read -r -a rates <<<"${rates[*]}"
read -r -a round_trips <<<"${ROUND_TRIPS:-0 20 100}"
read -r -a durations <<<"${DURATIONS:-1 2 5 10 30}"
source scripts/build-loadgen.sh
source bench/sides.sh
command -v iperf3 >/dev/null || { echo "iperf3 is not installed (apt-get install iperf3)" >&2; exit 1; }

server=lgbench$$s client=lgbench$$c
vde=$(mktemp -d)
# vde_switch may sit out SIGTERM, and once its tap went with the namespace
# it spins on every processor it can get: one still there a second later
# gets SIGKILL.
stop_link() {
    local pids=()
    for pid in "$vde"/*.pid; do [ -f "$pid" ] && pids+=("$(cat "$pid")"); done
    if [ ${#pids[@]} -gt 0 ]; then
        kill "${pids[@]}" 2>/dev/null || true
        for _ in $(seq 10); do kill -0 "${pids[@]}" 2>/dev/null || break; sleep 0.1; done
        kill -9 "${pids[@]}" 2>/dev/null || true
    fi
    rm -rf "${vde:?}"/*
    ip netns delete "$server" 2>/dev/null || true
    ip netns delete "$client" 2>/dev/null || true
}
trap 'stop_link; rm -rf "$vde"' EXIT
for ns in $(ip netns list | awk '/^lgbench/ {print $1}'); do ip netns delete "$ns"; done  # earlier runs

# The two namespaces and their link, with the round trip given in ms.
make_link() {  # round trip
    stop_link
    ip netns add "$server"
    ip netns add "$client"
    if [ "$1" = 0 ]; then
        ip link add veth-s netns "$server" type veth peer name veth-c netns "$client"
    else
        command -v wirefilter >/dev/null || { echo "a round trip needs vde2 (apt-get install vde2)" >&2; exit 1; }
        # Each switch makes its tap inside its side's namespace.
        ip netns exec "$server" vde_switch --hub --sock "$vde/s" --tap veth-s --daemon --pidfile "$vde/s.pid"
        ip netns exec "$client" vde_switch --hub --sock "$vde/c" --tap veth-c --daemon --pidfile "$vde/c.pid"
        wirefilter --vde-plug "$vde/s:$vde/c" --delay $(($1 / 2)) --daemon --pidfile "$vde/w.pid"
    fi
    ip -n "$server" addr add 10.201.0.1/24 dev veth-s
    ip -n "$client" addr add 10.201.0.2/24 dev veth-c
    for pair in "$server veth-s" "$client veth-c"; do
        read -r ns dev <<<"$pair"
        ip -n "$ns" link set lo up
        ip -n "$ns" link set "$dev" up
    done
}

shape() {  # rate in Mbit/s, 0 for none
    if [ "$1" = 0 ]; then
        tc -n "$client" qdisc del dev veth-c root 2>/dev/null || true
    else
        local burst=$(($1 * 1000 / 8 * 2))
        [ "$burst" -lt 16000 ] && burst=16000
        tc -n "$client" qdisc replace dev veth-c root tbf rate "${1}mbit" burst "${burst}b" latency 50ms
    fi
}

# The servers listen in their namespace.
listen_probe=(ip netns exec "$server" ss)

payload() { echo "$1 * 1000000 / 8 * 1448 / 1514 / 1048576" | bc -l; }

loadgen_rate() {  # seconds
    ip netns exec "$server" build/loadgen -mode server -dur $(($1 + 3)) >/dev/null &
    local pid=$! rate
    server_listens "our server" 5001 "$pid"
    rate=$(ip netns exec "$client" build/loadgen -mode client -addr 10.201.0.1:5001 -dur "$1" |
        sed -n 's/.*总发送 \([0-9.]*\) MB\/s.*/\1/p') || true
    wait "$pid"
    figure_of "our client" "$rate"
}

iperf_rates() {  # seconds; prints sender and receiver, MiB/s
    ip netns exec "$server" iperf3 -s -1 -p 5201 >/dev/null &
    local pid=$! identity rates
    identity=$(process_identity "$pid") || true
    wait_listening "the iperf3 server" 5201 "$identity" || return 1
    rates=$(ip netns exec "$client" iperf3 -c 10.201.0.1 -p 5201 -l 64K -t "$1" -J |
        python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]; t=e["sum_sent"]["seconds"]
print(e["sum_sent"]["bytes"]/t/2**20, e["sum_received"]["bytes"]/e["sum_received"]["seconds"]/2**20)') || true
    # A server for one client would wait on for one that never came.
    [ -n "$rates" ] || kill_process TERM "$identity"
    wait "$pid" || true
    figure_of "the iperf3 client's sender" "${rates% *}" >/dev/null
    figure_of "the iperf3 client's receiver" "${rates#* }" >/dev/null
    echo "$rates"
}

printf '| link | RTT | -dur | payload rate | loadgen | iperf3 sender | iperf3 receiver | loadgen error |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for rtt in "${round_trips[@]}"; do
    make_link "$rtt"
    for rate in "${rates[@]}"; do
        shape "$rate"
        if [ "$rate" = 0 ]; then
            link="unshaped" expected="-"
            [ "$rtt" = 0 ] || link="unshaped vde"
        else
            link="tbf $rate Mbit/s" expected=$(printf '%.2f' "$(payload "$rate")")
        fi
        # A first connection on a new link starts slower (seen: 0.92 MiB/s
        # in a 1 s run at 10 Mbit/s where later ones carry 1.15, as the
        # receiver counted too); one unmeasured run first, so that every
        # cell measures the same link.
        loadgen_rate 1 >/dev/null
        for dur in "${durations[@]}"; do
            ours=$(loadgen_rate "$dur")
            # Taken whole first: read from < <(...) would not see a failure.
            rates=$(iperf_rates "$dur")
            read -r sender receiver <<<"$rates"
            # Unshaped, nothing but the two programs limits the rate: their
            # figures are not one link's to compare.
            error=-
            [ "$rate" = 0 ] || error=$(awk -v o="$ours" -v r="$receiver" 'BEGIN { printf "%+.1f %%", (o / r - 1) * 100 }')
            printf '| %s | %s ms | %s | %s | %.2f | %.2f | %.2f | %s |\n' \
                "$link" "$rtt" "$dur" "$expected" "$ours" "$sender" "$receiver" "$error"
        done
    done
done
