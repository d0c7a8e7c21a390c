#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs loadgen-fleet.sh on a Slurm cluster of its own: a controller and
# three nodes, each node in a network and UTS namespace of its own on a
# bridge in the controller's, munge with a key of its own, all in a
# temporary folder and under names made anew for this run, so that two
# runs on one machine never meet. First the table's own test, which needs
# no Slurm; then three jobs: loads every node can hold, where every row is
# ok with a rate; a -mem no node can hold, where every row names the
# refusal; and a node whose port is taken and one whose peer cannot be
# reached, each failing with its own line while the third's row still
# comes. Everything it started is ended by its PID, and the namespaces,
# their bridge and the folder are removed, however it ends.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/packages.sh
source scripts/build-jobs.sh
ensure_needs slurm

# The program, in a tree of its own (the slurm preset): nothing here
# waits on another stage's build.
tree=build/slurm
cmake --preset slurm >/dev/null
log=$(mktemp)
logged_build "$log" cmake --build --preset slurm || { rm -f "$log"; exit 1; }
rm -f "$log"
loadgen=$(pwd)/$tree/loadgen
fleet=$(pwd)/deploy/slurm/loadgen-fleet.sh
# Its table header and the program's lines, from their one place.
source "$fleet"

deploy/slurm/table_test.sh "$loadgen"

work=$(mktemp -d /tmp/loadgen-slurm.XXXXXX)
chmod 755 "$work"  # munged's socket folder must be searchable by all
tag=${work##*.}
hub=lgslurm-$tag-hub
nodes=(node1 node2 node3)
namespaces=()
pids=()

teardown() {
    local status=$? pid namespace left
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    # What the daemons left in the namespaces (a job's slurmstepd outlives
    # its slurmd), until none is left there, bounded.
    for namespace in "${namespaces[@]}"; do
        for _ in $(seq 100); do
            left=$(ip netns pids "$namespace" 2>/dev/null) || break
            [ -n "$left" ] || break
            kill -KILL $left 2>/dev/null || true
            sleep 0.1
        done
        ip netns delete "$namespace" 2>/dev/null || true
        rm -rf "/etc/netns/$namespace"
    done
    rm -rf "$work"
    # Nothing of this run may be left: a process, a namespace (and with it
    # its bridge, veths and mount), the folder.
    left=$(for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && echo "process $pid"; done
        ip netns list | grep -F -- "lgslurm-$tag-" | sed 's/^/namespace /'
        ls -d /etc/netns/"lgslurm-$tag-"* 2>/dev/null | sed 's/^/folder /'
        [ ! -e "$work" ] || echo "folder $work")
    if [ -n "$left" ]; then
        echo "left behind: $left" >&2
        exit 1
    fi
    exit "$status"
}
trap teardown EXIT

# Started in the background with its PID kept for the teardown.
start() {  # log, command...
    local log=$1
    shift
    "$@" >"$log" 2>&1 </dev/null &
    pids+=($!)
}

in_hub() { ip netns exec "$hub" env SLURM_CONF="$work/slurm.conf" "$@"; }

# The network: the bridge in the controller's namespace, a veth from it to
# each node's; addresses used only in these namespaces.
ip netns add "$hub"
namespaces+=("$hub")
ip -n "$hub" link set lo up
ip -n "$hub" link add br0 type bridge
ip -n "$hub" address add 10.60.0.1/24 dev br0
ip -n "$hub" link set br0 up
addresses=()
for i in "${!nodes[@]}"; do
    namespace=lgslurm-$tag-${nodes[i]}
    address=10.60.0.$((11 + i))
    ip netns add "$namespace"
    namespaces+=("$namespace")
    ip -n "$namespace" link set lo up
    ip -n "$hub" link add "v${nodes[i]}" type veth peer name eth0 netns "$namespace"
    ip -n "$hub" link set "v${nodes[i]}" master br0 up
    ip -n "$namespace" address add "$address/24" dev eth0
    ip -n "$namespace" link set eth0 up
    addresses+=("$address")
done

# The cluster's names in every namespace's hosts file, and no name
# server: ip netns exec puts /etc/netns/<name>/ over /etc, so that no
# lookup of theirs goes to the machine's resolver.
for namespace in "${namespaces[@]}"; do
    mkdir -p "/etc/netns/$namespace"
    {
        echo "127.0.0.1 localhost"
        echo "10.60.0.1 controller"
        for i in "${!nodes[@]}"; do echo "${addresses[i]} ${nodes[i]}"; done
    } >"/etc/netns/$namespace/hosts"
    echo "# no name server: the cluster's names are in hosts" >"/etc/netns/$namespace/resolv.conf"
done

# munge, with a key of this run's.
mkdir -m 755 "$work/munge"
head -c 1024 /dev/urandom >"$work/munge/munge.key"
chmod 400 "$work/munge/munge.key"
start "$work/munge/stdout" munged --foreground --force --socket="$work/munge/socket" \
    --key-file="$work/munge/munge.key" --log-file="$work/munge/munged.log" \
    --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/munged.seed"
for _ in $(seq 100); do [ -S "$work/munge/socket" ] && break; sleep 0.05; done
[ -S "$work/munge/socket" ] || { cat "$work/munge/stdout" "$work/munge/munged.log" >&2; exit 1; }

# slurmd always loads a cgroup plugin, and ip netns exec mounts a /sys
# without cgroups: cgroup/v1 loads without touching /sys/fs/cgroup, and
# processes are tracked without them.
processors=$(nproc)
mkdir "$work/state" "$work/spool"
cat >"$work/cgroup.conf" <<EOF
CgroupPlugin=cgroup/v1
EOF
{
    cat <<EOF
ClusterName=lgslurm
SlurmctldHost=controller(10.60.0.1)
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool/%n
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd-%n.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
MpiDefault=none
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SlurmdParameters=config_overrides
EOF
    for i in "${!nodes[@]}"; do
        echo "NodeName=${nodes[i]} NodeAddr=${addresses[i]} CPUs=$processors State=UNKNOWN"
    done
    echo "PartitionName=fleet Nodes=ALL Default=YES MaxTime=INFINITE State=UP"
} >"$work/slurm.conf"

# slurmctld starts only where its host name is SlurmctldHost's.
start "$work/slurmctld.out" ip netns exec "$hub" unshare --uts \
    sh -c 'hostname controller && exec slurmctld -D -f "$0"' "$work/slurm.conf"
for i in "${!nodes[@]}"; do
    mkdir "$work/spool/${nodes[i]}"
    start "$work/slurmd-${nodes[i]}.out" ip netns exec "lgslurm-$tag-${nodes[i]}" unshare --uts \
        sh -c 'hostname "$1" && exec slurmd -D -N "$1" -f "$0"' "$work/slurm.conf" "${nodes[i]}"
done

# Until every node is idle, bounded.
ready() { [ "$(in_hub sinfo -h -N -t idle -o %N 2>/dev/null | wc -l)" -eq "${#nodes[@]}" ]; }
started=$SECONDS
until ready; do
    if [ $((SECONDS - started)) -ge 30 ]; then
        echo "the cluster did not come up in 30 s:" >&2
        in_hub sinfo -N >&2 || true
        tail -n 20 "$work"/*.log >&2 || true
        exit 1
    fi
    sleep 0.2
done
echo "cluster up in $((SECONDS - started)) s: ${nodes[*]}"

# Submits the fleet with the arguments given and waits for its end,
# polling the controller (sbatch --wait looks only every few seconds).
# Prints the job's output; returns its exit status.
run_fleet() {  # fleet arguments...
    local id state code deadline=$((SECONDS + 120))
    id=$(in_hub sbatch --parsable --nodes=${#nodes[@]} --chdir="$work" --output="$work/job-%j.out" \
        --export=ALL,LOADGEN="$loadgen" "$fleet" "$@") || return 1
    while :; do
        state=$(in_hub scontrol show job "$id" | grep -oE 'JobState=[A-Z_]+' | cut -d= -f2) || return 1
        case $state in COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY) break ;; esac
        [ "$SECONDS" -lt "$deadline" ] || { echo "job $id still $state after 120 s" >&2; return 124; }
        sleep 0.2
    done
    cat "$work/job-$id.out"
    code=$(in_hub scontrol show job "$id" | grep -oE 'ExitCode=[0-9]+' | cut -d= -f2) || return 1
    return "$code"
}

failed=0
fail() { echo "$*"; failed=1; }

# One job and its table against the rows expected, a regular expression a
# row (RATE: a rate above 0).
expect_fleet() {  # what it shows, expected exit status, fleet arguments..., --, expected rows...
    local what=$1 expected_status=$2 arguments=() output status=0 i rate='[0-9]+\.[0-9]{2}'
    shift 2
    while [ "$1" != -- ]; do arguments+=("$1"); shift; done
    shift
    local took=$SECONDS
    output=$(run_fleet "${arguments[@]}") || status=$?
    echo "$what (${arguments[*]}): exit $status after $((SECONDS - took)) s"
    echo "$output" | sed 's/^/  /'
    [ "$status" -eq "$expected_status" ] || fail "$what: the job exited $status, not $expected_status"
    local table
    table=$(sed -n "/^${table_header}\$/,\$p" <<<"$output")
    [ -n "$table" ] || { fail "$what: no table header in the job's output"; return; }
    local rows=()
    mapfile -t rows < <(sed -n '2,$p' <<<"$table")
    [ ${#rows[@]} -eq $(($# + 1)) ] || fail "$what: ${#rows[@]} lines after the header, not $# rows and the total"
    for ((i = 0; i < $#; i++)); do
        local want=${*:i+1:1}
        want=${want//RATE/$rate}
        [[ ${rows[i]:-} =~ ^${want}$ ]] || fail "$what: row $((i + 1)) reads \"${rows[i]:-}\", not \"$want\""
        if [[ ${rows[i]:-} =~ $'\t'($rate)$'\t' ]]; then
            awk -v r="${BASH_REMATCH[1]}" 'BEGIN { exit !(r > 0) }' || fail "$what: row $((i + 1)) has a rate of 0"
        fi
    done
    [[ ${rows[$#]:-} =~ ^fleet\ total:\ $rate\ MB/s\ over\ [0-9]+\ of\ $#\ links$ ]] ||
        fail "$what: the total reads \"${rows[$#]:-}\""
}
t=$'\t'

expect_fleet "every node loaded, every link measured" 0 -cpu 1 -mem 64 -dur 3 -- \
    "node1${t}node2${t}1${t}64${t}RATE${t}ok" \
    "node2${t}node3${t}1${t}64${t}RATE${t}ok" \
    "node3${t}node1${t}1${t}64${t}RATE${t}ok"

memory_refused="Memory error: allocate 1000000000 MB: cannot allocate memory \([0-9]+ MB available\)"
expect_fleet "a -mem no node holds" 1 -cpu 1 -mem 1000000000 -dur 2 -- \
    "node1${t}node2${t}1${t}0${t}RATE${t}$memory_refused" \
    "node2${t}node3${t}1${t}0${t}RATE${t}$memory_refused" \
    "node3${t}node1${t}1${t}0${t}RATE${t}$memory_refused"

# node2's port is taken by a server of its own, so the fleet's cannot
# listen there (node1 then streams to that one); node3 cannot reach its
# peer, node1, on that port: its packets to it have no route, and Slurm's
# own traffic, on other ports, still flows.
port=5002
squatter_output=$work/squatter.out
start "$squatter_output" ip netns exec "lgslurm-$tag-node2" "$loadgen" -mode server -port "$port" -dur 120
squatter=${pids[-1]}
for _ in $(seq 100); do grep -qF "$server_started_text" "$squatter_output" && break; sleep 0.05; done
ip -n "lgslurm-$tag-node3" rule add ipproto tcp dport "$port" unreachable
expect_fleet "a port taken and a peer out of reach" 1 -dur 2 -port "$port" -- \
    "node1${t}node2${t}0${t}0${t}RATE${t}ok" \
    "node2${t}node3${t}0${t}0${t}RATE${t}Listen error: listen tcp :$port: bind: address already in use" \
    "node3${t}node1${t}0${t}0${t}-${t}Dial error: dial tcp ${addresses[0]}:$port: connect: network is unreachable"
kill -TERM "$squatter"
wait "$squatter" || true
unset 'pids[-1]'

[ "$failed" -eq 0 ] && echo "slurm: the fleet's three jobs held"
exit "$failed"
