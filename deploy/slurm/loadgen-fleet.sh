#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A fleet under Slurm: loads every node of the allocation and measures the
# link from each node to the next, as a ring (the last sends to the first).
#   sbatch --nodes=N deploy/slurm/loadgen-fleet.sh [-cpu C] [-mem MB] [-dur S] [-port P]
# Every node runs a server, and once every server listens (or has said why
# it cannot), every node runs a client to its neighbour's server with the
# node's -cpu and -mem in the same run. The neighbour is dialled at its
# NodeAddr as Slurm knows it. The program is loadgen from PATH, or the one
# LOADGEN names, on every node. The job's output ends with a table, one row
# a node, and the fleet's total rate; the job exits 0 when every node's run
# ended clean, and 1 otherwise.
#
# The whole of each node, so that the loads get every processor and no
# other job's traffic shares the links being measured.
#SBATCH --job-name=loadgen-fleet
#SBATCH --exclusive
#SBATCH --ntasks-per-node=1
set -euo pipefail

# What loadgen prints, as run/messages.h writes it.
server_started_text='带宽测试服务端已启动: '
cpu_started_text='CPU 压力已启动'
memory_allocated_pattern='^内存已分配 [0-9]+ MB$'
rate_pattern='带宽测试完成，总发送 [0-9.]+ MB/s'
# A failure line: the label and the failing call's text. An Accept error
# concerns one peer of a server and is no failure of the run.
failure_pattern='(Listen|Dial|Write|Memory|CPU|Progress) error: .*'

table_header=$'node\tpeer\tcpu\tmem_mb\trate_mb_s\tstatus'

# A task's own lines of a step run with --label, without the label. A
# progress report has no newline, so a line may carry several and then the
# next message; each report is cut off there.
task_lines() {  # labelled output, task number
    sed -nE "s/^ *$2: //p" "$1" | sed -E $'s/\r?已压测时间：[0-9]+ 秒//g'
}

# The failure lines of one run, joined by "; " (empty for none).
failures_of() {  # a run's lines
    grep -oE "$failure_pattern" <<<"$1" | paste -sd ';' | sed 's/;/; /g' || true
}

# One row of the table, from the node's server's and client's lines.
fleet_row() {  # node, peer, server's lines, client's lines, CPU workers asked for
    local node=$1 peer=$2 server=$3 client=$4 asked=$5 cpu=0 mem=0 rate=- status
    if grep -qF "$cpu_started_text" <<<"$client"; then cpu=$asked; fi
    local partial
    partial=$(grep -oE 'CPU error: started [0-9]+ of' <<<"$client" | grep -oE '[0-9]+' | head -n1 || true)
    [ -z "$partial" ] || cpu=$partial
    if ! grep -q '^Memory error:' <<<"$client"; then
        mem=$(grep -E "$memory_allocated_pattern" <<<"$client" | grep -oE '[0-9]+' | head -n1 || true)
        mem=${mem:-0}
    fi
    rate=$(grep -oE "$rate_pattern" <<<"$client" | grep -oE '[0-9.]+' | head -n1 || true)
    rate=${rate:--}
    status=$(failures_of "$server"$'\n'"$client")
    if [ -z "$status" ]; then
        if ! grep -qF "$server_started_text" <<<"$server"; then
            status="no server: it printed neither its started line nor a failure"
        elif [ "$rate" = - ]; then
            status="no rate: the client ended without one"
        else
            status=ok
        fi
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$node" "$peer" "$cpu" "$mem" "$rate" "$status"
}

# The line after the table: the sum of the rates that came.
fleet_total() {  # the table's rows
    awk -F'\t' '$5 != "-" { total += $5; links++ } END { printf "fleet total: %.2f MB/s over %d of %d links\n", total, links, NR }' <<<"$1"
}

# The address the client dials: its NodeAddr and the port, an IPv6
# address in brackets.
dial_address() {  # NodeAddr, port
    if [[ $1 == *:* ]]; then echo "[$1]:$2"; else echo "$1:$2"; fi
}

usage() {
    echo "usage: sbatch --nodes=N $0 [-cpu C] [-mem MB] [-dur S] [-port P]" >&2
    exit 2
}

main() {
    local cpu=0 mem=0 dur=30 port=5001
    while [ $# -gt 0 ]; do
        [ $# -ge 2 ] || usage
        case $1 in
            -cpu | --cpu) cpu=$2 ;;
            -mem | --mem) mem=$2 ;;
            -dur | --dur) dur=$2 ;;
            -port | --port) port=$2 ;;
            *) usage ;;
        esac
        shift 2
    done
    for value in "$cpu" "$mem" "$dur" "$port"; do [[ $value =~ ^[0-9]+$ ]] || usage; done
    : "${SLURM_JOB_NODELIST:?"run it under Slurm: sbatch --nodes=N $0"}"
    local loadgen=${LOADGEN:-loadgen}

    local nodes=() addresses=() count
    mapfile -t nodes < <(scontrol show hostnames "$SLURM_JOB_NODELIST")
    count=${#nodes[@]}
    local -A address_of
    local line name
    while read -r line; do
        name=$(grep -oE '(^| )NodeName=[^ ]+' <<<"$line" | sed 's/.*=//')
        address_of[$name]=$(grep -oE ' NodeAddr=[^ ]+' <<<"$line" | sed 's/.*=//')
    done < <(scontrol show node -o "$SLURM_JOB_NODELIST")
    local i
    for ((i = 0; i < count; i++)); do addresses+=("${address_of[${nodes[i]}]:-${nodes[i]}}"); done

    # Global, for the trap that ends the servers and removes the folder
    # however the job ends.
    work=$(mktemp -d)
    # The servers outlive the clients by the time the clients may take to
    # start: the wait for every server to listen, and their own launch.
    local listen_wait=30 launch_wait=30
    local server_dur=$((dur + listen_wait + launch_wait))
    # Task i on node i of the list, as the arbitrary distribution places
    # them: the allocation's own order of nodes need not be their names'.
    local nodelist
    nodelist=$(IFS=,; echo "${nodes[*]}")
    local step=(srun --overlap --nodes="$count" --ntasks="$count" --ntasks-per-node=1 --distribution=arbitrary
        --nodelist="$nodelist" --label --kill-on-bad-exit=0)
    "${step[@]}" "$loadgen" -mode server -port "$port" -dur "$server_dur" >"$work/servers" 2>"$work/servers.err" &
    servers=$!
    trap 'kill -TERM "$servers" 2>/dev/null || true; wait "$servers" 2>/dev/null || true; rm -rf "$work"' EXIT

    # Every server listens, or has said why not, before any client dials;
    # the servers' step ending early means none will.
    local deadline=$((SECONDS + listen_wait)) answered
    while :; do
        answered=$(grep -cE "^ *[0-9]+: ($server_started_text|Listen error:)" "$work/servers" || true)
        [ "$answered" -lt "$count" ] || break
        kill -0 "$servers" 2>/dev/null || break
        [ "$SECONDS" -lt "$deadline" ] || break
        sleep 0.1
    done

    # Task i dials node i+1. The program in quotes, as srun reads the file.
    for ((i = 0; i < count; i++)); do
        printf "%d '%s' -mode client -addr %s -cpu %s -mem %s -dur %s\n" "$i" "$loadgen" \
            "$(dial_address "${addresses[(i + 1) % count]}" "$port")" "$cpu" "$mem" "$dur"
    done >"$work/clients.conf"
    timeout --kill-after=10 $((dur + launch_wait)) \
        "${step[@]}" --multi-prog "$work/clients.conf" >"$work/clients" 2>"$work/clients.err" || true

    # The clients are done: the servers have nothing left to receive. srun
    # cancels their step on SIGTERM, and what Slurm says from then on is
    # of that ending alone.
    local servers_said
    servers_said=$(stat -c %s "$work/servers.err")
    kill -TERM "$servers" 2>/dev/null || true
    wait "$servers" 2>/dev/null || true

    local rows="" row failed=0
    for ((i = 0; i < count; i++)); do
        row=$(fleet_row "${nodes[i]}" "${nodes[(i + 1) % count]}" "$(task_lines "$work/servers" "$i")" \
            "$(task_lines "$work/clients" "$i")" "$cpu")
        [[ $row == *$'\t'ok ]] || failed=1
        rows+=$row$'\n'
    done
    # Slurm's own word on a step that could not run where it was sent; its
    # report of each task's end is the table's to give.
    { head -c "$servers_said" "$work/servers.err"; cat "$work/clients.err"; } |
        grep -vE '^srun: error: [^ ]+: tasks? [0-9,-]+: (Exited with exit code [0-9]+|Killed|Terminated)$' >&2 || true
    echo "$table_header"
    printf '%s' "$rows"
    fleet_total "${rows%$'\n'}"
    return "$failed"
}

# Sourced by its tests for the table alone; run by Slurm as the job.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then main "$@"; fi
