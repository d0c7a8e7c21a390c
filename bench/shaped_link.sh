#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Accuracy on a real link: two network namespaces joined by a veth pair, the
# client's side shaped with a token bucket (tc tbf). For each rate: the
# configured rate, the payload rate the link can carry (1,448 bytes of
# stream in every 1,514-byte frame), loadgen's reported rate, and iperf3's
# sender and receiver figures, all in MiB/s. Needs root, iproute2, iperf3.
#   bench/shaped_link.sh [seconds per run] [rates in Mbit/s, 0 = unshaped]
set -euo pipefail
cd "$(dirname "$0")/.."
dur=${1:-5}
shift || true
rates=("${@:-100 1000 0}")
read -r -a rates <<<"${rates[*]}"
source scripts/build-loadgen.sh
command -v iperf3 >/dev/null || { echo "iperf3 is not installed (apt-get install iperf3)" >&2; exit 1; }

server=lgbench$$s client=lgbench$$c
cleanup() { ip netns delete "$server" 2>/dev/null || true; ip netns delete "$client" 2>/dev/null || true; }
trap cleanup EXIT
for ns in $(ip netns list | awk '/^lgbench/ {print $1}'); do ip netns delete "$ns"; done  # earlier runs
ip netns add "$server"
ip netns add "$client"
ip link add veth-s netns "$server" type veth peer name veth-c netns "$client"
ip -n "$server" addr add 10.201.0.1/24 dev veth-s
ip -n "$client" addr add 10.201.0.2/24 dev veth-c
for pair in "$server veth-s" "$client veth-c"; do
    read -r ns dev <<<"$pair"
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$dev" up
done

payload() { echo "$1 * 1000000 / 8 * 1448 / 1514 / 1048576" | bc -l; }

loadgen_rate() {
    ip netns exec "$server" build/loadgen -mode server -dur $((dur + 2)) >/dev/null &
    local pid=$!
    sleep 0.3
    ip netns exec "$client" build/loadgen -mode client -addr 10.201.0.1:5001 -dur "$dur" |
        sed -n 's/.*总发送 \([0-9.]*\) MB\/s.*/\1/p'
    wait "$pid"
}

iperf_rates() {  # sender and receiver, MiB/s
    ip netns exec "$server" iperf3 -s -1 -p 5201 >/dev/null &
    local pid=$!
    sleep 0.3
    ip netns exec "$client" iperf3 -c 10.201.0.1 -p 5201 -l 64K -t "$dur" -J |
        python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]; t=e["sum_sent"]["seconds"]
print(e["sum_sent"]["bytes"]/t/2**20, e["sum_received"]["bytes"]/e["sum_received"]["seconds"]/2**20)'
    wait "$pid"
}

printf '| link | payload rate | loadgen | iperf3 sender | iperf3 receiver |\n|---|---|---|---|---|\n'
for rate in "${rates[@]}"; do
    if [ "$rate" = 0 ]; then
        tc -n "$client" qdisc del dev veth-c root 2>/dev/null || true
        link="unshaped" expected="-"
    else
        burst=$((rate * 1000 / 8 * 2))
        [ "$burst" -lt 16000 ] && burst=16000
        tc -n "$client" qdisc replace dev veth-c root tbf rate "${rate}mbit" burst "${burst}b" latency 50ms
        link="tbf ${rate} Mbit/s" expected=$(printf '%.2f' "$(payload "$rate")")
    fi
    ours=$(loadgen_rate)
    read -r sender receiver < <(iperf_rates)
    printf '| %s | %s | %.2f | %.2f | %.2f |\n' "$link" "$expected" "$ours" "$sender" "$receiver"
done
