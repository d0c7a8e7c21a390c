# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmarks: a figure is measured between two sides, and
# one from a round whose server never listened, or whose side printed no
# figure, is a figure of nothing. Such a round stops the whole script with
# a line. Rounds run inside $(...), where errexit does not hold unless
# inherited: with it, a failed step ends the round, and the round's status
# ends the script.
shopt -s inherit_errexit
source scripts/processes.sh

# How wait_listening looks at the sockets: ss here, or one run in a
# network namespace (bench/shaped_link.sh).
listen_probe=(ss)

# Waits until something listens on TCP `port`; fails with a line naming
# the side once the server has ended, or after a minute, and stops the
# server that never listened. How long a start takes is the machine's
# load's to decide.
wait_listening() {  # side, port, server's identity (scripts/processes.sh)
    local side=$1 port=$2 server=$3
    for _ in $(seq 600); do
        [ -n "$("${listen_probe[@]}" -Hltn "sport = :$port")" ] && return 0
        still_running "$server" || break
        sleep 0.1
    done
    echo "$side never listened on port $port" >&2
    kill_process TERM "$server"
    return 1
}

# The same for a server just started as `pid`, the shell's own child, for
# a round that waits for it to end rather than stopping it.
server_listens() {  # side, port, server's pid
    local identity
    identity=$(process_identity "$3") || true
    wait_listening "$1" "$2" "$identity"
}

# Prints `figure` when it is a number; fails with a line naming the side
# otherwise: the side gave none.
figure_of() {  # side, figure
    if [[ $2 =~ ^[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?$ ]]; then
        echo "$2"
        return 0
    fi
    echo "$1 gave no figure${2:+: \"$2\"}" >&2
    return 1
}
