# SPDX-License-Identifier: Apache-2.0
# Sourced by bench/churn.sh and bench/burst.sh, after bench/sides.sh: the
# three servers they measure, ours and the two of bench/churn_reference.c,
# and a round against one of them. The C ones are built as this is
# sourced.
mkdir -p build/bench
gcc -O2 -pthread -o build/bench/churn_reference bench/churn_reference.c

# A server of `kind` started in the background ($! is its pid) on `port`
# for `seconds`.
start_server() {  # kind (ours, epoll or reuseport), port, seconds
    case $1 in
    ours) build/loadgen -mode server -port "$2" -dur "$3" >/dev/null & ;;
    epoll) build/bench/churn_reference epoll "$2" "$3" & ;;
    reuseport) build/bench/churn_reference reuseport "$2" "$3" "$(nproc)" & ;;
    esac
}

# A command run against a server of `kind` started for it on `port`, for
# at most `seconds`: the command's output, printed once the server is
# stopped. Fails with a line when the server never listened.
against_server() {  # kind, port, seconds, command...
    local kind=$1 port=$2 pid server out
    start_server "$kind" "$port" "$3"
    pid=$!
    server=$(process_identity "$pid") || true
    wait_listening "the $kind server" "$port" "$server" || return 1
    shift 3
    out=$("$@") || true
    kill_process TERM "$server"
    wait "$pid" 2>/dev/null || true
    echo "$out"
}
