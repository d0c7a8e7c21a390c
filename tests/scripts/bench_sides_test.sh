#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# bench/sides.sh, as the benchmarks use it: a round run inside $(...)
# whose server never listened, or whose client gave no figure, stops the
# whole script with a line and no table; a round whose server listens
# gives its client's figure. The rounds' servers are stand-ins: one that
# ends at once, one that listens on loopback until it is stopped.
set -euo pipefail
command -v socat >/dev/null || { echo "skipped: the listening stand-in is socat, not installed"; exit 77; }
command -v ss >/dev/null || { echo "skipped: bench/sides.sh looks with ss (iproute2), not installed"; exit 77; }
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# A benchmark of one round: the server given, then a client that prints
# the figure given; the table line only once the round gave a figure.
cat >"$work/bench.sh" <<'BENCH'
set -euo pipefail
cd "$1"
source bench/sides.sh
server_kind=$2 figure=$3
# Below the ephemeral range, and free.
port=$((20000 + RANDOM % 10000))
while [ -n "$(ss -Hltn "sport = :$port")" ]; do port=$((port + 1)); done
round() {
    local pid server
    case $server_kind in
    ends) sh -c 'exit 3' & ;;
    listens) socat -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" OPEN:/dev/null & ;;
    esac
    pid=$!
    server=$(process_identity "$pid") || true
    wait_listening "the $server_kind server" "$port" "$server" || return 1
    kill_process TERM "$server"
    wait "$pid" 2>/dev/null || true
    figure_of "the client" "$figure"
}
figures=()
figures+=("$(round)")
echo "table: ${figures[*]}"
BENCH

# server kind, client's figure, wanted status (0 or failed), wanted output
expect() {
    local status=0 out started=$SECONDS
    out=$(bash "$work/bench.sh" "$source" "$1" "$2" 2>&1) || status=$?
    [ "$status" -eq 0 ] || status=failed
    if [ "$status" != "$3" ] || ! grep -qxE -- "$4" <<<"$out"; then
        printf '%s server, figure "%s": status %s, wanted %s; printed:\n%s\nwanted a line: %s\n' \
            "$1" "$2" "$status" "$3" "$out" "$4"
        failed=1
    fi
    # The server that ended is not waited for as one that starts slowly.
    if [ "$1" = ends ] && [ $((SECONDS - started)) -ge 30 ]; then
        echo "a server that ended was waited for $((SECONDS - started)) s"
        failed=1
    fi
}

expect ends 1234 failed "the ends server never listened on port [0-9]+"
expect listens "" failed "the client gave no figure"
expect listens "no figure" failed 'the client gave no figure: "no figure"'
expect listens 1234.5 0 "table: 1234.5"
[ "$failed" -eq 0 ] && echo "bench sides: a round without a server or a figure stops the script with its line"
exit "$failed"
