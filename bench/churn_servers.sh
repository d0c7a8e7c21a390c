# SPDX-License-Identifier: Apache-2.0
# Sourced by bench/churn.sh and bench/burst.sh: the three servers they
# measure, ours and the two of bench/churn_reference.c, each started in
# the background ($! is its pid) on `port` for `seconds`. The C ones are
# built as this is sourced.
mkdir -p build/bench
gcc -O2 -pthread -o build/bench/churn_reference bench/churn_reference.c

start_server() {  # kind (ours, epoll or reuseport), port, seconds
    case $1 in
    ours) build/loadgen -mode server -port "$2" -dur "$3" >/dev/null & ;;
    epoll) build/bench/churn_reference epoll "$2" "$3" & ;;
    reuseport) build/bench/churn_reference reuseport "$2" "$3" "$(nproc)" & ;;
    esac
}
